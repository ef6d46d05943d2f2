#!/usr/bin/env bash
# Sets up, builds and runs every test. Tests that need a display, a D-Bus session or
# another service start their own. VORN_SANITIZE=1 builds and tests with ASan/UBSan.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" run test
dir=$("$root/scripts/build.sh" | tail -1)
cd "$dir"
if [[ "${VORN_SANITIZE:-0}" == 1 ]]; then
  # What tests/CMakeLists.txt gives its own tests, for the tests and set-up steps
  # added by plain add_test as well.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:allow_user_segv_handler=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:suppressions=$root/tests/support/sanitizer.supp}
fi
status=0
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@" || status=$?
# Last, where a short tail of the log still shows it: why each failed test failed.
(( status == 0 )) || python3 "$root/scripts/failure-digest.py" "$dir" || true
exit "$status"
