#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite twice:
# once in the normal build and once under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure -j "$jobs")

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build-sanitize -DCMAKE_BUILD_TYPE=Debug -DONDARA_SANITIZE=ON -DONDARA_BUILD_BENCH=OFF
(cd build-sanitize && ctest --output-on-failure -j "$jobs")
