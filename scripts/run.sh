#!/usr/bin/env bash
# Installs the dependencies, builds the engine and starts it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDARA_BUILD_TESTS=OFF -DONDARA_BUILD_BENCH=OFF
exec ./build/ondara
