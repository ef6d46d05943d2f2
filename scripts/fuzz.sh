#!/usr/bin/env bash
# Builds and runs one fuzz target (or every one with "all") for SECONDS each,
# with clang-14, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz.sh TARGET SECONDS     e.g. scripts/fuzz.sh json_record_fuzz 60
#   scripts/fuzz.sh all 3              every target for a short smoke run (CI)
# The committed seeds in fuzz/corpus/TARGET are read, never written: new inputs
# go to a scratch corpus, and a crashing input is kept under
# build-fuzz/findings/TARGET/. Exits non-zero on the first finding.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ $# -ne 2 ]]; then
  echo "usage: $0 TARGET|all SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
build=${VORN_FUZZ_BUILD:-$root/build-fuzz}
jobs=${VORN_FUZZ_JOBS:-6}

targets=()
for source in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
if [[ $target != all ]]; then
  if [[ ! -f $root/fuzz/$target.cpp ]]; then
    echo "no fuzz target $target; known: ${targets[*]}" >&2
    exit 2
  fi
  targets=("$target")
fi

launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" > /dev/null
fi
cmake --build "$build" --target "${targets[@]}" -j"$jobs" > /dev/null

for name in "${targets[@]}"; do
  scratch=$(mktemp -d)
  findings=$build/findings/$name
  mkdir -p "$findings"
  echo "fuzzing $name for ${seconds}s"
  status=0
  # Crashes, sanitizer reports (leaks included), time-outs and memory blow-ups are findings.
  "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$findings/" \
    "$scratch" "$root/fuzz/corpus/$name" > "$build/$name.log" 2>&1 || status=$?
  rm -rf "$scratch"
  if [[ $status -ne 0 ]]; then
    tail -n 60 "$build/$name.log" >&2
    echo "fuzz target $name found a fault (input kept in $findings)" >&2
    exit 1
  fi
  grep -E "stat::number_of_executed_units" "$build/$name.log" || true
done
