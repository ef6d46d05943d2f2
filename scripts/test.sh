#!/usr/bin/env bash
# Sets up, builds and runs every test. Tests that need a display, a D-Bus session or
# another service start their own. VORN_SANITIZE=1 builds and tests with ASan/UBSan.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" run test
dir=$("$root/scripts/build.sh" | tail -1)
cd "$dir"
status=0
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@" || status=$?
# Last, where a short tail of the log still shows it: why each failed test
# failed, and what each skipped test said.
python3 "$root/scripts/failure-digest.py" "$dir" || true
exit "$status"
