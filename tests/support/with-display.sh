#!/usr/bin/env bash
# Runs a command on a private Xvfb display and, unless one is already there, a private
# D-Bus session bus. Xvfb picks its own free display number, so any number of these
# may run side by side. The display and the bus end with the command, and so do the
# services the bus started on demand (the desktop portals among them): left behind,
# they would hold the caller's output open.
set -euo pipefail
screen="${VORN_TEST_SCREEN:-1280x1024x24}"
tmp=$(mktemp -d)
end_session() {
  if [[ -s "$tmp/session" ]]; then
    local group
    group=$(cat "$tmp/session")
    # Interrupted: the command got the signal too; give it time to end in its own way.
    if [[ -n "${interrupted:-}" ]]; then
      for _ in $(seq 1 100); do
        pgrep -g "$group" | grep -qvxF "$(cat "$tmp/session.anchor" 2>/dev/null)" || break
        sleep 0.05
      done
    fi
    kill -KILL -- "-$group" 2>/dev/null || true
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  # A document portal killed with the session leaves its file system mounted
  # (and dead, so only the mount table tells: stat fails on it).
  if grep -qsF " $tmp/runtime/doc " /proc/self/mounts; then
    fusermount3 -u -z "$tmp/runtime/doc" 2>/dev/null || umount -l "$tmp/runtime/doc" 2>/dev/null || true
  fi
  rm -rf "$tmp" 2>/dev/null || true
}
trap end_session EXIT
# Many starting side by side, Xvfb now and then fails to compile its keymap and
# exits at once; a fresh start then works.
xvfb_pid=""
for attempt in 1 2 3; do
  : >"$tmp/display"
  exec 3>"$tmp/display"
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 1 200); do
    [[ -s "$tmp/display" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -s "$tmp/display" ]] && break
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  echo "with-display: Xvfb did not start (attempt $attempt)" >&2
  cat "$tmp/xvfb.log" >&2
  sleep "0.$((RANDOM % 5 + 1))"
done
[[ -s "$tmp/display" ]] || { echo "with-display: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$tmp/display")"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  # The session gets a runtime directory of its own, as a login session has. The
  # document portal mounts its file system there; without one it mounts at
  # ~/.cache/doc, shared by every session, and a mount left there by a killed
  # portal made each later portal take 25 to 50 s to start (and GTK waits for it).
  export XDG_RUNTIME_DIR="$tmp/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  # The bus and everything it starts share a process group of their own, ended
  # as one when the command is done. (A background job starts with Ctrl-C
  # ignored; the command gets the usual signals back.) An idle member that
  # lives as long as this script keeps the group's number from being given to
  # a new group before that last signal, which would reach somebody else's
  # processes.
  exec 4<&0
  setsid bash -c 'tail -f /dev/null --pid=$PPID >/dev/null 2>&1 </dev/null & echo $! >"$0.anchor"
    echo $$ >"$0"; exec env --default-signal=INT,QUIT dbus-run-session -- "${@}"' "$tmp/session" "$@" <&4 &
  child=$!
  # A terminal's Ctrl-C, or a stop, reaches only this script now: pass it on.
  forward() {
    interrupted=1
    if [[ -s "$tmp/session" ]]; then kill -"$1" -- "-$(cat "$tmp/session")" 2>/dev/null || true; fi
  }
  trap 'forward INT' INT
  trap 'forward TERM' TERM
  trap 'forward HUP' HUP
  while :; do
    status=0
    wait "$child" || status=$?
    kill -0 "$child" 2>/dev/null || break  # ended, not just interrupted
  done
  exit "$status"
else
  "$@"
fi
