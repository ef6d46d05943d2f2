#!/usr/bin/env bash
# The shipped program carries none of the parts only the loopback room
# service asks for: the service itself, its placeholder Opus encoders and its
# shared-thread task queues. Argument: the program.
set -euo pipefail
program=$1
[[ -x "$program" ]] || { echo "no program at $program"; exit 1; }
symbols=$(nm -C "$program")
# A program nm cannot read (stripped, or no nm) would show nothing either.
grep -q 'vorn::livekit_room::Room::connect' <<<"$symbols" || { echo "nm lists no room client in $program"; exit 1; }
found=$(grep -E 'livekit_room::loopback::|PooledTaskQueue|PooledQueue|PlaceholderOpus|relay_factory_parts' <<<"$symbols" || true)
if [[ -n "$found" ]]; then
  echo "loopback-only parts in $program:"
  echo "$found" | head -20
  exit 1
fi
