#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing Tavik needs.
# Usage: scripts/install-deps.sh [--no-desktop]
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libfmt-dev libicu-dev
  libarchive-dev libsecret-1-dev libmimalloc-dev libsodium-dev minisign
  libgtest-dev libgmock-dev libbenchmark-dev
  # the JSON reader bench's yardstick (bench preset only)
  libsimdjson-dev
  python3 python3-pytest python3-aiohttp python3-websockets python3-cryptography python3-venv
  tmux xvfb dbus gnome-keyring libsecret-tools curl iproute2 util-linux
  wrk hyperfine nginx-light strace
  desktop-file-utils dpkg-dev
  # the man pages are written from the programs' --help; the package test runs lintian and man
  help2man lintian man-db
  clang-16 libclang-rt-16-dev
  # scripts/format.sh and the tidy test (clang-tidy 16: 14 cannot read libstdc++ 12's std::expected)
  clang-format clang-tidy-16
  # the linker of the builds where it is installed: the sanitized test programs link in seconds
  mold
)

if [[ "${1:-}" != "--no-desktop" ]]; then
  packages+=(libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libbrotli-dev xdotool imagemagick x11-utils)
  # The window and tray tests: a window manager, its X tools, and the D-Bus side of the tray.
  packages+=(openbox wmctrl x11-xserver-utils python3-dbus python3-gi)
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} )); then
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
