#!/usr/bin/env bash
# Configures and builds one build folder:
#   build.sh <folder> [cmake options...] [-- targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  options+=("$1")
  shift
done
[ $# -gt 0 ] && shift
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$dir" "${generator[@]}" "${options[@]}"
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
