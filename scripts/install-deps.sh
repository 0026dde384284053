#!/usr/bin/env bash
# Installs every Debian package Talvo needs to build, run and test. Safe to run again:
# apt-get is only called when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev portaudio19-dev libpulse-dev libgsm1-dev libspeexdsp-dev libspeex-dev libspeex1
  libespeak-ng-dev espeak-ng-data
  qt6-base-dev qt6-svg-dev libsimpleini-dev libsodium-dev
  libedit-dev
  libspandsp-dev libopus-dev libwebrtc-audio-processing-dev
)
if [ "${1:-}" = "--test" ]; then
  # Peers and anchors used only by the tests and benchmarks.
  # clang runs the compile-time check of the lock annotations; ccache shares objects between
  # builds; a private PulseAudio daemon with null sinks carries the real sound path in the tests;
  # iptables drops SIP datagrams at random inside the test namespace for the loss test.
  packages+=(sip-tester baresip kamailio linphone-cli sox libosip2-dev libspandsp-dev iproute2 util-linux iptables clang xvfb
    xauth ccache pulseaudio pulseaudio-utils libasound2-plugins x11-utils)
  # The desktop entry that routes ombra: links is checked with the freedesktop tools.
  packages+=(xdg-utils desktop-file-utils)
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
