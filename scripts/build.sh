#!/usr/bin/env bash
# Configures and builds the project into build/ (or build-sanitize/ with VORN_SANITIZE=1).
# Arguments name the targets to build (default: everything, tests and benchmarks too).
# VORN_BUILD_JOBS=N runs at most N jobs at once (default: one per processor);
# VORN_WEB_DIST=/path/to/dist packs that web bundle into the host.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/build"
args=(-G Ninja -DCMAKE_BUILD_TYPE="${VORN_BUILD_TYPE:-RelWithDebInfo}")
if [[ "${VORN_SANITIZE:-0}" == 1 ]]; then
  dir="$root/build-sanitize"
  args+=(-DVORN_SANITIZE=ON)
fi
if [[ -n "${VORN_WEB_DIST:-}" ]]; then
  [[ -f "$VORN_WEB_DIST/index.html" ]] || { echo "build: VORN_WEB_DIST=$VORN_WEB_DIST holds no index.html" >&2; exit 1; }
  args+=(-DVORN_WEB_DIST="$(realpath "$VORN_WEB_DIST")")
fi
jobs=${VORN_BUILD_JOBS:-$(nproc)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "build: VORN_BUILD_JOBS must be a whole number of at least 1, not '$jobs'" >&2; exit 1; }
targets=()
(($# > 0)) && targets=(--target "$@")
# Progress goes to stderr: callers take the build directory from stdout.
cmake -S "$root" -B "$dir" "${args[@]}" >&2
cmake --build "$dir" -j"$jobs" "${targets[@]}" >&2
echo "$dir"
