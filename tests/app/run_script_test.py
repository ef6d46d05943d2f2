#!/usr/bin/env python3
"""scripts/run.sh in a terminal, stopped with Ctrl-C as a user stops it.

The script runs on a pseudo-terminal with no display and no session bus, so it starts
its own Xvfb and D-Bus session; the Ctrl-C is the terminal's own (the interrupt key
typed into the terminal, which sends SIGINT to its foreground process group). Each run
must end cleanly with every process it started gone, and the next start must find no
crash of the run before.

A second run beside the first, on the same data folder, must say where the first runs,
hand its arguments to the first host and end without a host of its own; where it cannot
hand them over (no bus, or another run still setting up) it must refuse to start.

    run_script_test.py HOST   (HOST: the built vorn-desktop; the script builds nothing)
"""
import fcntl
import glob
import os
import pty
import re
import select
import shutil
import signal
import sys
import tempfile
import time

ROOT = os.environ.get("VORN_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
READY = "frontend_ready: handshake received"
NOT_A_CRASH = "previous run was ended by SIGTERM (logout or system shutdown); not a crash"


def fail(message, output=""):
    sys.stderr.write("FAIL: " + message + "\n")
    if output:
        sys.stderr.write("--- terminal output ---\n" + output + "\n")
    sys.exit(1)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def descendants(root_pid):
    """Every live process below root_pid."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root_pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


class Terminal:
    """scripts/run.sh on a pseudo-terminal of its own."""

    def __init__(self, env, args=()):
        self.output = b""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe("bash", ["bash", os.path.join(ROOT, "scripts/run.sh"), *args], env)
        self.status = None

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return
            try:
                data = os.read(self.fd, 4096)
            except OSError:  # the terminal's other end closed
                return
            if not data:
                return
            self.output += data

    def text(self):
        return self.output.decode(errors="replace")

    def ctrl_c(self):
        os.write(self.fd, b"\x03")

    def wait(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump(0.1)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.pump(0.2)
                self.status = status
                return True
        return False

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except OSError:
                pass
            self.wait(15)
        os.close(self.fd)


def wait_for(predicate, seconds, terminal):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        terminal.pump(0.2)
    return predicate()


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def desktop_log(data_dir):
    return "".join(read(path) for path in sorted(glob.glob(os.path.join(data_dir, "logs", "vorn-desktop.log.*"))))


def ends_within(terminal, seconds, what):
    if not terminal.wait(seconds):
        fail(f"{what}: the script did not end", terminal.text())
    return os.WEXITSTATUS(terminal.status) if os.WIFEXITED(terminal.status) else -1


def second_run_beside(env, data_dir, first):
    """A second run while the first's host lives: handed over, no host of its own."""
    display = re.search(r"DISPLAY=(:\d+)", first.text()).group(1)
    link = "vorn://channel/second-run-beside-the-first"
    second = Terminal(env, [link])
    try:
        status = ends_within(second, 60, "the second run")
        out = second.text()
        if status != 0:
            fail(f"the second run ended with status {status}", out)
        bus = re.search(r"DBUS_SESSION_BUS_ADDRESS=(\S+)", out)
        if f"DISPLAY={display} " not in out or not bus or not bus.group(1).startswith("unix:"):
            fail(f"the second run did not say that the first runs on DISPLAY={display} and on which bus", out)
        if "handed this start over" not in out:
            fail("the second run's host did not hand its start over", out)
    finally:
        second.close()
    # Its link is logged only when the second start's arguments reached the first host.
    if not wait_for(lambda: all(record in desktop_log(data_dir)
                                for record in ("Second instance invoked", "Deep link received")), 30, first):
        fail("the first host never got the second run's link", desktop_log(data_dir))
    crumbs = read(os.path.join(data_dir, ".vorn-breadcrumbs.txt"))
    if crumbs.count("=== STARTUP ===") != 1 or "promoted to primary" in crumbs:
        fail("a second host started on the data folder", crumbs)


def refused(env, why, expected):
    terminal = Terminal(env)
    try:
        status = ends_within(terminal, 60, why)
        if status != 1 or expected not in terminal.text() or "press Ctrl-C" in terminal.text():
            fail(f"{why}: the run was not refused (status {status})", terminal.text())
    finally:
        terminal.close()


def refusals(env, home, data_dir):
    """Where a second run cannot hand over, it starts nothing."""
    os.makedirs(data_dir, exist_ok=True)
    # A host on this data folder whose bus is gone: a stand-in process by the host's
    # name, as the script finds hosts by their program and environment.
    stand_in = os.path.join(home, "stand-in", "vorn-desktop")
    os.makedirs(os.path.dirname(stand_in))
    shutil.copy("/bin/sleep", stand_in)
    stand_in_env = dict(env, DISPLAY=":97", DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-bus"))
    sleeper = os.spawnve(os.P_NOWAIT, stand_in, [stand_in, "300"], stand_in_env)
    try:
        refused(env, "a host without a bus", "DISPLAY=:97 DBUS_SESSION_BUS_ADDRESS=unix:path=")
    finally:
        os.kill(sleeper, signal.SIGKILL)
        os.waitpid(sleeper, 0)
    # Another run holds the data folder but has no host yet (it is still building).
    folder = os.open(data_dir, os.O_RDONLY)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        refused(env, "a run still setting up", "another scripts/run.sh")
    finally:
        os.close(folder)


def one_run(env, data_dir, run_number, beside=None):
    crumbs = os.path.join(data_dir, ".vorn-breadcrumbs.txt")
    terminal = Terminal(env)
    try:
        if not wait_for(lambda: read(crumbs).count(READY) >= run_number, 90, terminal):
            fail(f"run {run_number}: the host never reported its page ready", terminal.text() + "\n" + read(crumbs))
        if not re.search(r"DISPLAY=:\d+", terminal.text()):
            fail(f"run {run_number}: the script did not say which private display it started", terminal.text())
        # A host built elsewhere: the script still says which bundle it carries.
        bundle = re.search(r"web interface packed in: (\S+)", terminal.text())
        if not bundle or not os.path.isfile(os.path.join(bundle.group(1), "index.html")):
            fail(f"run {run_number}: the script did not say which web bundle the host carries", terminal.text())
        started = descendants(terminal.pid)
        names = " | ".join(command_line(p) for p in started)
        for wanted in ("Xvfb", "dbus-daemon", "vorn-desktop"):
            if wanted not in names:
                fail(f"run {run_number}: no {wanted} among the script's processes: {names}", terminal.text())
        if run_number == 2 and NOT_A_CRASH not in read(crumbs):
            fail("the second start did not find the Ctrl-C'd run to be no crash", read(crumbs))
        streak = read(os.path.join(data_dir, ".vorn-unclean-streak")).strip()
        if streak not in ("", "0"):
            fail(f"run {run_number}: .vorn-unclean-streak is {streak}", read(crumbs))
        if beside:
            beside(terminal)

        terminal.ctrl_c()
        if not terminal.wait(60):
            fail(f"run {run_number}: the script did not end after Ctrl-C", terminal.text())
        if not os.WIFEXITED(terminal.status) or os.WEXITSTATUS(terminal.status) != 0:
            fail(f"run {run_number}: Ctrl-C did not end the script cleanly (wait status {terminal.status})",
                 terminal.text())
        if "X connection" in terminal.text() or "the host has stopped" not in terminal.text():
            fail(f"run {run_number}: the host did not stop on its own", terminal.text())
        # The host was asked to quit while its display still stood.
        if "SIGTERM received" not in read(crumbs).rsplit(READY, 1)[-1]:
            fail(f"run {run_number}: the host was not asked to quit", read(crumbs))
        left = []
        end = time.monotonic() + 10
        while time.monotonic() < end:
            left = [p for p in started if alive(p)]
            if not left:
                break
            time.sleep(0.1)
        if left:
            fail(f"run {run_number}: processes left after the script ended: "
                 + " | ".join(command_line(p) for p in left))
    finally:
        terminal.close()


def main():
    if len(sys.argv) != 2:
        fail("usage: run_script_test.py HOST")
    home = tempfile.mkdtemp(prefix="vorn-run-script-")
    try:
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), VORN_RUN_HOST=os.path.abspath(sys.argv[1]),
                   TERM="dumb")
        data_dir = os.path.join(home, "data", "chat.vorn.desktop")
        refusals(env, home, data_dir)
        one_run(env, data_dir, 1, beside=lambda first: second_run_beside(env, data_dir, first))
        one_run(env, data_dir, 2)
        streak = read(os.path.join(data_dir, ".vorn-unclean-streak")).strip()
        if streak not in ("", "0"):
            fail(f".vorn-unclean-streak is {streak} after two Ctrl-C'd runs")
        print("run.sh: two runs stopped with Ctrl-C, both clean, no previous crash reported; "
              "a second run beside the first handed over, and refused where it could not")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
