#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the program need.
# Idempotent: runs `apt-get update` only when something is missing.
set -euo pipefail

packages=(
  clang cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev zlib1g-dev libstb-dev
  libsdl2-dev libimgui-dev libx11-dev x11-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  adb socat openssl xvfb xauth xdotool xclip xfonts-base imagemagick
  mingw-w64-x86-64-dev g++-mingw-w64-x86-64-posix
  fonts-dejavu-core fonts-liberation2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
