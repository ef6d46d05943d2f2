#!/usr/bin/env bash
# Sets up, builds and runs every test. Tests that need a display, a D-Bus session or
# another service start their own. VORN_SANITIZE=1 builds and tests with ASan/UBSan.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
dir=$("$root/scripts/build.sh" | tail -1)
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
