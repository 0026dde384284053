#!/usr/bin/env bash
# Installs every Debian package Talvo needs to build, run and test. Safe to run again:
# apt-get is only called when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev portaudio19-dev libpulse-dev libgsm1-dev libspeexdsp-dev libspeex-dev libspeex1
  libespeak-ng-dev espeak-ng-data
  qt6-base-dev qt6-svg-dev libsimpleini-dev libsodium-dev libxcb1-dev
  # Qt's own French for the standard dialog buttons.
  qt6-translations-l10n
  libedit-dev
  libspandsp-dev libopus-dev libwebrtc-audio-processing-dev
  # SRTP media with keys exchanged in the SDP.
  libsrtp2-dev
)
if [ "${1:-}" = "--test" ]; then
  # Peers and anchors used only by the tests and benchmarks.
  # clang runs the compile-time check of the lock annotations; ccache shares objects between
  # builds; a private PulseAudio daemon with null sinks carries the real sound path in the tests;
  # iptables drops SIP datagrams at random inside the test namespace for the loss test.
  # kamailio's TLS module makes it the registrar and proxy of the TLS interop tests; openssl
  # makes their certificates at test time.
  packages+=(sip-tester baresip kamailio kamailio-tls-modules openssl linphone-cli sox libosip2-dev libspandsp-dev iproute2 util-linux iptables clang xvfb
    xauth ccache pulseaudio pulseaudio-utils libasound2-plugins x11-utils)
  # libFuzzer and the sanitizer runtimes that clang links the fuzz targets with (scripts/fuzz-run);
  # valgrind counts the parser's instructions (scripts/parse-instructions).
  packages+=(libclang-rt-14-dev valgrind)
  # The desktop entry that routes ombra: links is checked with the freedesktop tools.
  packages+=(xdg-utils desktop-file-utils)
  # Incoming-call notifications are checked against a mock notification daemon on a private
  # session bus; a real window manager under Xvfb carries urgency and staying on top.
  packages+=(python3-dbusmock openbox dbus)
  # The Debian package (scripts/package.sh) is built with CPack and checked with lintian; groff
  # formats the manual pages in their test.
  packages+=(dpkg-dev fakeroot lintian groff-base)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
