#!/usr/bin/env bash
# The installed desktop entry makes ombra: links start the installed executable with the link
# as its argument: installs the entry into a temporary prefix, puts a stand-in `talvo` there
# that records its arguments, and opens a link with xdg-open in an XDG environment that sees
# only that prefix.
# usage: desktop-entry.sh <build directory>
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

cmake --install "$build" --component desktop --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/talvo.desktop"
desktop-file-validate "$entry"
grep -qxF "Exec=$prefix/bin/talvo %u" "$entry" || { echo "Exec line: $(grep '^Exec=' "$entry")"; exit 1; }
grep -qxF "MimeType=x-scheme-handler/ombra;" "$entry"
test -s "$prefix/share/icons/hicolor/scalable/apps/talvo.svg"
grep -q '^x-scheme-handler/ombra=talvo.desktop;' "$prefix/share/applications/mimeinfo.cache"

mkdir -p "$prefix/bin" "$tmp/home" "$tmp/config"
cat > "$prefix/bin/talvo" <<STUB
#!/bin/sh
printf '%s\n' "\$#" "\$@" > "$tmp/args.part" && mv "$tmp/args.part" "$tmp/args"
STUB
chmod +x "$prefix/bin/talvo"

xdg() {
  env -i HOME="$tmp/home" PATH=/usr/bin:/bin XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share" \
    XDG_CONFIG_HOME="$tmp/config" XDG_CONFIG_DIRS="$tmp/config" BROWSER=false \
    DISPLAY=:987 "$@"  # a display name, so that xdg-open looks for a scheme handler; none is used
}
test "$(xdg xdg-mime query default x-scheme-handler/ombra)" = talvo.desktop

xdg xdg-open 'ombra:0612345678|A12'
for _ in $(seq 100); do [ -f "$tmp/args" ] && break; sleep 0.05; done
printf '1\nombra:0612345678|A12\n' | cmp - "$tmp/args" || { echo "talvo got:"; cat "$tmp/args"; exit 1; }
echo "xdg-open handed ombra:0612345678|A12 to $prefix/bin/talvo"
