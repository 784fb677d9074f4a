#!/usr/bin/env bash
# Installs every Debian package the engine's build and tests need. Idempotent.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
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
