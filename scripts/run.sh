#!/usr/bin/env bash
# Sets up, builds and runs the host. Without a display it runs under a private Xvfb.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
dir=$("$root/scripts/build.sh" | tail -1)
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$root/tests/support/with-display.sh" "$dir/src/vorn-desktop" "$@"
fi
exec "$dir/src/vorn-desktop" "$@"
