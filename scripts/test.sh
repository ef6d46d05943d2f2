#!/usr/bin/env bash
# Sets up, builds and runs every test. Tests that need a display, a D-Bus session or
# another service start their own. VORN_SANITIZE=1 builds and tests with ASan/UBSan.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" run test
dir=$("$root/scripts/build.sh" | tail -1)
cd "$dir"
# The build, the package roots and the bare system roots take several
# gigabytes; a disk that runs out fails tests far from the cause, so the free
# space is on record first.
df -h "$dir" "${TMPDIR:-/tmp}" >&2 || true
status=0
# A sanitized test takes about twice the processor time of a plain one, so a
# sanitized run starts half as many at once: one per processor would load the
# machine twice over, and the tests that keep time with real sound servers and
# peers would measure that load, not our code.
jobs=$(nproc)
[[ "${VORN_SANITIZE:-0}" == 1 ]] && jobs=$(( (jobs + 1) / 2 ))
ctest --output-on-failure -j"$jobs" --timeout 600 "$@" || status=$?
# Last, where a short tail of the log still shows it: why each failed test
# failed, and what each skipped test said.
python3 "$root/scripts/failure-digest.py" "$dir" || true
exit "$status"
