#!/usr/bin/python3
"""Stops processes a test started but does not hold as children (daemons that
detached themselves, jobs of an earlier shell), known only by their pids, and
only while each is still the program meant.

  stop-by-pid.py MARKER GRACE_SECONDS PID...

A free pid is given out again, and a loaded run of the suite goes through all
of them in seconds: a pid read from a file may name another program by now.
Each process is taken by a pidfd while its command line (arguments joined by
spaces) holds MARKER; SIGTERM, and SIGKILL to what is left after
GRACE_SECONDS, go through the pidfd, so they reach that process or none.
Exits 1 when one is still there 30 s after SIGKILL.
"""
import os
import select
import signal
import sys
import time


def hold(pid, marker):
    try:
        fd = os.pidfd_open(pid)
    except (ProcessLookupError, ValueError):
        return None
    try:
        # A command line reads empty while its process is between programs (in execve).
        line = b""
        for _ in range(1000):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ")
            if line:
                break
            signal.pidfd_send_signal(fd, 0)
            time.sleep(0.001)
        # Alive after the read: the command line read was its own.
        if marker.encode() in line:
            signal.pidfd_send_signal(fd, 0)
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def send(fd, sig):
    try:
        signal.pidfd_send_signal(fd, sig)
        return True
    except ProcessLookupError:
        return False


def still_running(fds, seconds):
    """The ones of `fds` that have not ended within `seconds`."""
    pending = set(fds)
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    end = time.monotonic() + seconds
    while pending:
        left = end - time.monotonic()
        if left <= 0:
            break
        for fd, _ in poller.poll(left * 1000):
            pending.discard(fd)
            poller.unregister(fd)
    return pending


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    marker, grace = argv[0], float(argv[1])
    held = [fd for fd in (hold(int(p), marker) for p in argv[2:] if p.isdigit()) if fd is not None]
    left = still_running([fd for fd in held if send(fd, signal.SIGTERM)], grace)
    return 1 if still_running([fd for fd in left if send(fd, signal.SIGKILL)], 30) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
