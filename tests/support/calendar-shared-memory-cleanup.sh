#!/bin/sh
# libfaketime keeps its shared clock in a semaphore and a shared-memory object
# named for the process that made them. A process that execs or leaves before
# its children (a test's shell, a daemon's parent) never removes them, so each
# calendar run would leave a pair in /dev/shm. Once every calendar run is over,
# remove the pairs whose maker is gone; a live maker's pair is kept.
set -u
removed=0
for shm in /dev/shm/faketime_shm_*; do
  [ -e "$shm" ] || continue
  pid=${shm##*_}
  case $pid in '' | *[!0-9]*) continue ;; esac
  [ -d "/proc/$pid" ] && continue
  rm -f "$shm" "/dev/shm/sem.faketime_sem_$pid" && removed=$((removed + 1))
done
echo "removed $removed libfaketime pair(s) left by finished processes"
