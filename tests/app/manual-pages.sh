#!/usr/bin/env bash
# The manual pages describe the programs as built: every option that `talvo --help` and
# `talvo-cli --help` print is documented in its page, and groff formats both pages without a
# warning (lintian runs the same check on the package).
# usage: manual-pages.sh <source directory> <build directory>
set -euo pipefail
source=$1
build=$2
status=0

# The long options of a help text: "--name" at the start of its option lines.
options() {
  sed -n 's/^ *\(-[a-zA-Z], \)*\(--[a-z][a-z-]*\).*/\2/p' | sort -u
}

check() {
  local page=$1 help=$2
  local roff
  roff=$(cat "$page")
  while read -r option; do
    # roff writes a hyphen as \-
    if ! grep -qF -- "${option//-/\\-}" <<<"$roff"; then
      echo "$(basename "$page"): $option is not documented"
      status=1
    fi
  done < <(options <<<"$help")
  [ -n "$(options <<<"$help")" ] || { echo "no options read from the help of $(basename "$page")"; status=1; }
  local warnings
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$warnings"; status=1; }
}

check "$source/docs/man/talvo.1" "$(env -u DISPLAY -u WAYLAND_DISPLAY "$build/app/talvo" --help)"
check "$source/docs/man/talvo-cli.1" "$("$build/cli/talvo-cli" --help)"
exit $status
