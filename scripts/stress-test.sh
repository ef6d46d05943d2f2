#!/usr/bin/env bash
# The suite on a loaded machine: builds (scripts/build.sh), then runs every test
# with `ctest -j15` three times in a row while `stress-ng --cpu 15` keeps every
# core busy beside it, then the calendar label (the dated tests again with the
# clock moved) three times under the same load. Stops at the first red run and
# prints its digest; prints each run's time.
#
#   bash scripts/stress-test.sh [ctest arguments...]
#
# VORN_STRESS_RUNS=N changes the number of runs (3), VORN_STRESS_JOBS=N the
# ctest jobs and stress-ng workers (15).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${VORN_STRESS_RUNS:-3}
jobs=${VORN_STRESS_JOBS:-15}
command -v stress-ng >/dev/null || { echo "stress-ng is missing (scripts/packages.txt; scripts/setup.sh test)" >&2; exit 1; }
dir=$("$root/scripts/build.sh" | tail -1)
cd "$dir"

stress_pid=
stop_stress() {
  if [[ -n "$stress_pid" ]]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=
  fi
}
trap stop_stress EXIT
stress-ng --cpu "$jobs" --timeout 0 --quiet &
stress_pid=$!

run() {
  local what=$1
  shift
  local started=$SECONDS status=0
  ctest --output-on-failure -j"$jobs" --timeout 600 "$@" || status=$?
  echo "stress: $what: $((SECONDS - started)) s, status $status"
  if ((status != 0)); then
    python3 "$root/scripts/failure-digest.py" "$dir" || true
    exit "$status"
  fi
}

for ((n = 1; n <= runs; ++n)); do
  run "whole suite, run $n of $runs" "$@"
done
for ((n = 1; n <= runs; ++n)); do
  run "calendar label, run $n of $runs" -L '^calendar$' "$@"
done
python3 "$root/scripts/failure-digest.py" "$dir" || true
