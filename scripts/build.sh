#!/usr/bin/env bash
# Configures and builds the project into build/ (or build-sanitize/ with VORN_SANITIZE=1).
# Arguments name the targets to build (default: everything, tests and benchmarks too).
# VORN_BUILD_JOBS=N runs at most N jobs at once (default: one per processor);
# VORN_BUILD_TYPE=T builds that CMake build type (default: the tree's own, else
# RelWithDebInfo); VORN_WEB_DIST=/path/to/dist packs that web bundle into the host.
#
# A tree is configured once (with Ninja); after that the build itself runs CMake
# again whenever a CMakeLists.txt changes, so this script configures it only when
# it has never been, or when a setting it is given differs from the tree's.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/build"
if [[ "${VORN_SANITIZE:-0}" == 1 ]]; then
  dir="$root/build-sanitize"
fi
cached() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt" 2>/dev/null || true; }

build_type=${VORN_BUILD_TYPE:-$(cached CMAKE_BUILD_TYPE)}
build_type=${build_type:-RelWithDebInfo}
args=(-G Ninja -DCMAKE_BUILD_TYPE="$build_type")
[[ "${VORN_SANITIZE:-0}" == 1 ]] && args+=(-DVORN_SANITIZE=ON)
web_dist=""
if [[ -n "${VORN_WEB_DIST:-}" ]]; then
  [[ -f "$VORN_WEB_DIST/index.html" ]] || { echo "build: VORN_WEB_DIST=$VORN_WEB_DIST holds no index.html" >&2; exit 1; }
  web_dist=$(realpath "$VORN_WEB_DIST")
  args+=(-DVORN_WEB_DIST="$web_dist")
fi
jobs=${VORN_BUILD_JOBS:-$(nproc)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "build: VORN_BUILD_JOBS must be a whole number of at least 1, not '$jobs'" >&2; exit 1; }
targets=()
(($# > 0)) && targets=(--target "$@")

configure=0
if [[ ! -f "$dir/CMakeCache.txt" || ! -f "$dir/build.ninja" ]]; then
  generator=$(cached CMAKE_GENERATOR)
  if [[ -n "$generator" && "$generator" != Ninja ]]; then
    echo "build: $dir was configured for '$generator'; these scripts build with Ninja." \
      "Configure it again with -G Ninja (after removing $dir), or leave the configuring to this script" >&2
    exit 1
  fi
  configure=1
else
  [[ "$(cached CMAKE_BUILD_TYPE)" == "$build_type" ]] || configure=1
  [[ -z "$web_dist" || "$(cached VORN_WEB_DIST)" == "$web_dist" ]] || configure=1
fi
# Progress goes to stderr: callers take the build directory from stdout.
((configure == 0)) || cmake -S "$root" -B "$dir" "${args[@]}" >&2
cmake --build "$dir" -j"$jobs" "${targets[@]}" >&2
echo "$dir"
