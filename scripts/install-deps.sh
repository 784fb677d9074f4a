#!/usr/bin/env bash
# Installs every Debian package the engine's build and tests need. Idempotent.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg (a new machine's daily update, a second run of this
# script) may hold the package locks for a while; apt-get waits only for
# dpkg's. Each step is tried again for up to ten minutes.
apt_get() {
  local deadline=$((SECONDS + 600))
  until $SUDO apt-get -o DPkg::Lock::Timeout=60 "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then return 1; fi
    echo "apt-get $1 failed; trying again in 10 s" >&2
    sleep 10
  done
}
apt_get update -q
apt_get install -y -q --no-install-recommends \
  build-essential cmake ninja-build ccache pkg-config git \
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-thread-dev \
  libboost-regex-dev libboost-locale-dev libboost-date-time-dev \
  libwebsocketpp-dev libsqlite3-dev libusb-1.0-0-dev libbotan-2-dev \
  libfftw3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev libmuparser-dev \
  libxlsxwriter-dev python3-openpyxl \
  libsdbus-c++-dev dbus-daemon \
  libavahi-client-dev avahi-daemon iproute2 util-linux \
  libzip-dev libpoco-dev libssl-dev zlib1g-dev \
  clang libclang-rt-dev lld
