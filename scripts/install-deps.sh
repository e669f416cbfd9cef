#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Safe to run again: packages already present are left alone, and apt is
# not touched at all when nothing is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libboost1.81-dev
  libkainjow-mustache-dev nlohmann-json3-dev
  libopencv-dev
  libx11-dev libxext-dev libxrandr-dev libxdamage-dev libxfixes-dev libxtst-dev libxi-dev
  libevdev-dev libpulse-dev
  libtesseract-dev libleptonica-dev tesseract-ocr-eng tesseract-ocr-tur
  libcurl4-openssl-dev libturbojpeg0-dev libxxhash-dev libx264-dev libyuv-dev libavcodec-dev libavformat-dev libavutil-dev
  qt6-base-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  xvfb xauth pulseaudio pulseaudio-utils
  zbar-tools fonts-noto-color-emoji fonts-dejavu-core fonts-urw-base35 libxft-dev
  dbus-daemon libglib2.0-bin gsettings-desktop-schemas
  iproute2 procps
  chromium xdotool python3 webkit2gtk-driver firefox-esr
  openbox xterm x11-utils xclip xdg-utils
  qemu-system-x86 busybox-static kmod xz-utils libsdl2-2.0-0
  libpipewire-0.3-dev libglib2.0-dev libxkbcommon-dev xkb-data
  mutter pipewire pipewire-bin wireplumber weston dbus-daemon util-linux coreutils
  sway xwayland seatd udev xdg-desktop-portal xdg-desktop-portal-wlr
  debhelper lintian desktop-file-utils mmdebstrap gpg
)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PACKAGES+=(nodejs npm)
fi
if [[ "${1:-}" == "--bench" ]]; then
  PACKAGES+=(ffmpeg)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
