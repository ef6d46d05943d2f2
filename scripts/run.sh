#!/usr/bin/env bash
# Sets up, builds and runs the host (only the host is built). Without a display it runs
# under a private Xvfb and D-Bus session, and says which display that is.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
dir=$("$root/scripts/build.sh" vorn-desktop | tail -1)
host="$dir/src/vorn-desktop"

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
say() { printf 'run: %s\n' "$*" >&2; }

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  # with-display.sh exports the display it started; this inner shell reports it, then
  # becomes the host.
  exec "$root/tests/support/with-display.sh" bash -c '
    printf "run: no display was set; the host runs on a private Xvfb at DISPLAY=%s (look at it with: DISPLAY=%s xwd -root | convert xwd:- shot.png)\n" "$DISPLAY" "$DISPLAY" >&2
    printf "run: log files: %s/chat.vorn.desktop/logs/ (breadcrumbs: %s/chat.vorn.desktop/.vorn-breadcrumbs.txt)\n" "$1" "$1" >&2
    printf "run: press Ctrl-C to stop the host\n" >&2
    shift
    exec "$@"' run "$data_home" "$host" "$@"
fi
say "the host runs on DISPLAY=${DISPLAY:-} ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY}"
say "log files: $data_home/chat.vorn.desktop/logs/ (breadcrumbs: $data_home/chat.vorn.desktop/.vorn-breadcrumbs.txt)"
say "press Ctrl-C to stop the host"
exec "$host" "$@"
