#!/usr/bin/env bash
# Sets up, builds and runs the host (only the host is built). Without a display it runs
# under a private Xvfb and D-Bus session, and says which display that is.
#
# Ctrl-C stops the host the way a logout does: the terminal's interrupt reaches only
# this script (the host, Xvfb and the bus each run in a session of their own), which
# asks the host to quit with SIGTERM, waits for it, and only then stops Xvfb and the
# bus. So the host never loses its display first, and its next start finds a run that
# was asked to end, not a crash. A second Ctrl-C kills the host.
#
# VORN_RUN_HOST=/path/to/vorn-desktop runs that already built host: no set-up, no build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -n "${VORN_RUN_HOST:-}" ]]; then
  host=$VORN_RUN_HOST
else
  "$root/scripts/setup.sh" run
  dir=$("$root/scripts/build.sh" vorn-desktop | tail -1)
  host="$dir/src/vorn-desktop"
  # A -DVORN_WEB_DIST given once stays in the cache; say which bundle this host carries.
  bundle=$(sed -n 's/^VORN_WEB_DIST:[A-Z]*=//p' "$dir/CMakeCache.txt")
  printf 'run: web interface packed in: %s\n' "${bundle:-?}" >&2
fi

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
say() { printf 'run: %s\n' "$*" >&2; }

tmp=$(mktemp -d)
xvfb_pid="" bus_pid="" host_pid=""
# Each helper leads a session of its own, so its whole process group goes with it
# (the bus's group holds the services it started on demand, the desktop portals among
# them; the host's holds the web engine's processes).
session_alive() { ps -o stat= --sid "$1" 2>/dev/null | grep -qv '^Z'; }
end_group() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 1 40); do session_alive "$pid" || break; sleep 0.05; done
  if session_alive "$pid"; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}
stop_helpers() {
  end_group "$host_pid"
  end_group "$bus_pid"
  end_group "$xvfb_pid"
  rm -rf "$tmp"
}
trap stop_helpers EXIT

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  # Many starting side by side, Xvfb now and then fails to compile its keymap and
  # exits at once; a fresh start then works.
  for attempt in 1 2 3; do
    : >"$tmp/display"
    setsid Xvfb -displayfd 3 -screen 0 "${VORN_RUN_SCREEN:-1280x1024x24}" -nolisten tcp -noreset \
      3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 200); do
      [[ -s "$tmp/display" ]] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    [[ -s "$tmp/display" ]] && break
    end_group "$xvfb_pid"
    xvfb_pid=""
    say "Xvfb did not start (attempt $attempt)"
    cat "$tmp/xvfb.log" >&2
  done
  [[ -s "$tmp/display" ]] || { say "Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -1 "$tmp/display")"
  unset WAYLAND_DISPLAY
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1
  say "no display was set; the host runs on a private Xvfb at DISPLAY=$DISPLAY (look at it with: DISPLAY=$DISPLAY xwd -root | convert xwd:- shot.png)"
  if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    : >"$tmp/bus"
    # The bus and the services it starts on demand (portals, keyring) talk a lot; their
    # output stays out of the terminal.
    setsid dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$tmp/bus" >"$tmp/bus.log" 2>&1 &
    bus_pid=$!
    for _ in $(seq 1 200); do
      [[ -s "$tmp/bus" ]] && break
      kill -0 "$bus_pid" 2>/dev/null || break
      sleep 0.05
    done
    [[ -s "$tmp/bus" ]] || { say "the D-Bus session bus did not start"; exit 1; }
    DBUS_SESSION_BUS_ADDRESS=$(head -1 "$tmp/bus")
    export DBUS_SESSION_BUS_ADDRESS
  fi
else
  say "the host runs on DISPLAY=${DISPLAY:-} ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY}"
fi
say "log files: $data_home/chat.vorn.desktop/logs/ (breadcrumbs: $data_home/chat.vorn.desktop/.vorn-breadcrumbs.txt)"
say "press Ctrl-C to stop the host"

# A background job of this shell would start with Ctrl-C ignored; the host gets the
# usual signals back, and its own session keeps the terminal's interrupt from it.
setsid env --default-signal=INT,QUIT "$host" "$@" &
host_pid=$!
asked=0
ask_to_quit() {
  asked=$((asked + 1))
  if ((asked == 1)); then
    say "stopping the host (SIGTERM); Ctrl-C again kills it"
    kill -TERM "$host_pid" 2>/dev/null || true
  else
    say "killing the host"
    kill -KILL "$host_pid" 2>/dev/null || true
  fi
}
trap ask_to_quit INT
trap 'asked=1; kill -TERM "$host_pid" 2>/dev/null || true' TERM HUP
while :; do
  status=0
  wait "$host_pid" || status=$?
  kill -0 "$host_pid" 2>/dev/null || break  # ended, not just interrupted
done
# Asked to stop, the host quits in order (status 0) or, when its quit ran out
# of time, ends by the SIGTERM it was sent: either is a clean stop.
if ((asked > 0)) && ((status == 0 || status == 143)); then
  say "the host has stopped"
  status=0
fi
exit "$status"
