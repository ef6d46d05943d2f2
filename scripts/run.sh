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
# One host per data folder: while a host runs on this data folder (started by this
# script or not), a second run says where that host runs and hands its arguments to it
# over that host's session bus, as a second start of the program does; it builds and
# starts nothing of its own. With no bus to hand them to, it refuses to start.
#
# VORN_RUN_HOST=/path/to/vorn-desktop runs that already built host: no set-up, no build.
# VORN_WEB_DIST=/path/to/dist builds the host with that web bundle packed in.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { printf 'run: %s\n' "$*" >&2; }

# The host's rule: an absolute XDG_DATA_HOME, else ~/.local/share.
data_base_of() {  # XDG_DATA_HOME HOME
  if [[ "$1" == /* ]]; then
    printf '%s\n' "$1"
  elif [[ "$2" == /* ]]; then
    printf '%s\n' "$2/.local/share"
  else
    return 1
  fi
}
data_home=$(data_base_of "${XDG_DATA_HOME:-}" "${HOME:-}") || { say "neither XDG_DATA_HOME nor HOME names an absolute directory"; exit 1; }
data_dir="$data_home/chat.vorn.desktop"
mkdir -p "$data_dir"
data_dir=$(realpath "$data_dir")

env_of() {  # PID NAME: the variable as the process was started with it
  local entry
  { while IFS= read -r -d '' entry; do
      [[ "$entry" == "$2="* ]] && { printf '%s\n' "${entry#"$2="}"; break; }
    done; } 2>/dev/null <"/proc/$1/environ" || true
}
# A live host process on this data folder, however it was started: its pid.
host_on_data_folder() {
  local proc pid exe state base
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    exe=${exe% (deleted)}
    [[ "${exe##*/}" == vorn-desktop ]] || continue
    state=$(sed 's/.*) //' "$proc/stat" 2>/dev/null | cut -d' ' -f1) || continue
    [[ -n "$state" && "$state" != Z ]] || continue
    base=$(data_base_of "$(env_of "$pid" XDG_DATA_HOME)" "$(env_of "$pid" HOME)") || continue
    [[ "$(realpath -m "$base/chat.vorn.desktop")" == "$data_dir" ]] || continue
    printf '%s\n' "$pid"
    return 0
  done
  return 1
}
# The session bus a process uses, as GLib finds it: its variable, its runtime
# directory's bus, else the bus dbus-launch started for its X display on demand
# (whose address dbus-launch keeps in ~/.dbus/session-bus/MACHINE-DISPLAY).
bus_of() {  # PID
  local address runtime display home machine file
  address=$(env_of "$1" DBUS_SESSION_BUS_ADDRESS)
  if [[ -z "$address" ]]; then
    runtime=$(env_of "$1" XDG_RUNTIME_DIR)
    [[ -n "$runtime" && -S "$runtime/bus" ]] && address="unix:path=$runtime/bus"
  fi
  if [[ -z "$address" ]]; then
    display=$(env_of "$1" DISPLAY) home=$(env_of "$1" HOME)
    machine=$(cat /var/lib/dbus/machine-id 2>/dev/null || cat /etc/machine-id 2>/dev/null || true)
    display=${display#*:} display=${display%%.*}
    file="$home/.dbus/session-bus/$machine-$display"
    if [[ -n "$display" && -n "$machine" && -r "$file" ]]; then
      address=$(sed -n "s/^DBUS_SESSION_BUS_ADDRESS='\{0,1\}\([^']*\)'\{0,1\}$/\1/p" "$file" | head -1)
    fi
  fi
  printf '%s\n' "$address"
}
# Whether a running instance holds the single-instance name on that bus.
instance_on_bus() {  # ADDRESS
  local reply
  [[ -n "$1" ]] || return 1
  reply=$(dbus-send --bus="$1" --print-reply=literal --reply-timeout=5000 --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:chat.vorn.desktop.SingleInstance 2>/dev/null) ||
    return 1
  [[ "$reply" == *true* ]]
}

# This script holds a lock on the data folder while it runs (its helpers never inherit
# it), so two runs that start together cannot both start a host.
exec 9<"$data_dir"
locked=0
flock -n 9 && locked=1
if first=$(host_on_data_folder); then
  first_display=$(env_of "$first" DISPLAY)
  first_wayland=$(env_of "$first" WAYLAND_DISPLAY)
  first_bus=$(bus_of "$first")
  say "a host already runs on this data folder ($data_dir): pid $first, DISPLAY=${first_display:-} ${first_wayland:+WAYLAND_DISPLAY=$first_wayland }DBUS_SESSION_BUS_ADDRESS=${first_bus:-}"
  if ! instance_on_bus "$first_bus"; then
    say "it has no session bus this start could be handed to; stop it first (Ctrl-C in its terminal, or kill -TERM $first)"
    exit 1
  fi
  first_exe=$(readlink "/proc/$first/exe" 2>/dev/null || true)
  [[ -x "$first_exe" ]] || first_exe="/proc/$first/exe"
  say "handing this start over to it (it shows its window; a vorn:// link goes to its page)"
  unset WAYLAND_DISPLAY DISPLAY
  [[ -n "$first_wayland" ]] && export WAYLAND_DISPLAY="$first_wayland"
  [[ -n "$first_display" ]] && export DISPLAY="$first_display"
  export DBUS_SESSION_BUS_ADDRESS="$first_bus"
  exec "$first_exe" "$@" 9<&-
fi
if ((locked == 0)); then
  say "another scripts/run.sh is setting up, starting or stopping a host on this data folder ($data_dir); run this again once its host is up, and this start goes to it"
  exit 1
fi

# Which bundle a host carries: its build tree's cache says (a -DVORN_WEB_DIST given
# once stays there).
bundle_of() {  # BUILD_DIR
  sed -n 's/^VORN_WEB_DIST:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null
}
if [[ -n "${VORN_RUN_HOST:-}" ]]; then
  [[ -x "$VORN_RUN_HOST" && ! -d "$VORN_RUN_HOST" ]] || { say "VORN_RUN_HOST=$VORN_RUN_HOST is no program to run"; exit 1; }
  host=$(realpath "$VORN_RUN_HOST")
  [[ -z "${VORN_WEB_DIST:-}" ]] || say "VORN_WEB_DIST is not used with VORN_RUN_HOST: that host carries the bundle it was built with"
  bundle="" tree=""
  for tree in "$(dirname "$host")/.." "$(dirname "$host")"; do
    [[ -f "$tree/CMakeCache.txt" ]] && { tree=$(realpath "$tree"); bundle=$(bundle_of "$tree"); break; }
  done
  if [[ -n "$bundle" ]]; then
    say "web interface packed in: $bundle (as $tree/CMakeCache.txt says)"
  else
    say "web interface packed in: not known here (no build tree beside $host says which)"
  fi
else
  "$root/scripts/setup.sh" run
  # On a built tree nothing is configured or built: not even the build's word for that
  # (its check of the source folders, "no work to do") is shown.
  dir=$("$root/scripts/build.sh" vorn-desktop \
    2> >(grep -vx -e 'ninja: no work to do\.' -e '\[0/[0-9]*\] Re-checking globbed directories\.\.\.' >&2) | tail -1)
  host="$dir/src/vorn-desktop"
  say "web interface packed in: $(bundle_of "$dir")"
fi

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
      3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 9<&- &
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
    setsid dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$tmp/bus" >"$tmp/bus.log" 2>&1 9<&- &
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
say "log files: $data_dir/logs/ (breadcrumbs, with how the previous run ended: $data_dir/.vorn-breadcrumbs.txt)"
say "press Ctrl-C to stop the host"

# A background job of this shell would start with Ctrl-C ignored; the host gets the
# usual signals back, and its own session keeps the terminal's interrupt from it.
setsid env --default-signal=INT,QUIT "$host" "$@" 9<&- &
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
