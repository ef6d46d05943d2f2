#!/usr/bin/env bash
# Configures and builds the project into build/ (or build-sanitize/ with VORN_SANITIZE=1).
# Arguments name the targets to build (default: everything, tests and benchmarks too).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/build"
args=(-G Ninja -DCMAKE_BUILD_TYPE="${VORN_BUILD_TYPE:-RelWithDebInfo}")
if [[ "${VORN_SANITIZE:-0}" == 1 ]]; then
  dir="$root/build-sanitize"
  args+=(-DVORN_SANITIZE=ON)
fi
targets=()
(($# > 0)) && targets=(--target "$@")
# Progress goes to stderr: callers take the build directory from stdout.
cmake -S "$root" -B "$dir" "${args[@]}" >&2
cmake --build "$dir" -j"$(nproc)" "${targets[@]}" >&2
echo "$dir"
