#!/usr/bin/env bash
# Builds the Debian package of Talvo (talvo_<version>_<arch>.deb in build-package/) and checks
# it: its contents listed, lintian without errors, the desktop entry validated after unpacking
# into a scratch root. Usage: scripts/package.sh [build directory]
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-package}"

"$here/scripts/install-deps.sh"
for tool in lintian desktop-file-validate dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (scripts/install-deps.sh --test)" >&2; exit 1; }
done

# Built with debugging information, which CPack strips from the packaged programs.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_BENCH=OFF
cmake --build "$build"
rm -f "$build"/talvo_*.deb
(cd "$build" && cpack -G DEB)
deb="$(ls "$build"/talvo_*.deb)"

echo "== contents of $(basename "$deb")"
dpkg-deb -c "$deb"
echo "== control"
dpkg-deb -I "$deb" control

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
desktop-file-validate "$scratch/usr/share/applications/talvo.desktop"
grep -q '^Exec=/usr/bin/talvo %u$' "$scratch/usr/share/applications/talvo.desktop"
# The launcher finds the window program where the package put it.
env -u DISPLAY -u WAYLAND_DISPLAY "$scratch/usr/bin/talvo" --version

echo "== lintian"
# Errors fail the build; warnings and information are shown.
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "package.sh: $deb"
