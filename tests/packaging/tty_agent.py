#!/usr/bin/env python3
"""polkit's own text agent (pkttyagent) answering for one program, as a user
at a terminal would: tty_agent.py USER PASSWORD PROGRAM ARGS...

Runs as USER: starts PROGRAM held before its exec, registers pkttyagent for
exactly that process on a terminal of its own, lets PROGRAM run once the agent
is registered, types PASSWORD when polkit asks for it, and ends with PROGRAM's
exit status (its output passes through). Prints "asked" on stderr for every
password prompt answered.
"""
import os
import pty
import pwd
import select
import sys
import termios
import time

user, password, program = sys.argv[1], sys.argv[2], sys.argv[3:]
entry = pwd.getpwnam(user)
os.initgroups(user, entry.pw_gid)
os.setgid(entry.pw_gid)
os.setuid(entry.pw_uid)
os.environ.update(HOME=entry.pw_dir, USER=user, LOGNAME=user)

go_read, go_write = os.pipe()
child = os.fork()
if child == 0:
    os.close(go_write)
    os.read(go_read, 1)
    os.execvp(program[0], program)

os.close(go_read)
notify_read, notify_write = os.pipe()
os.set_inheritable(notify_write, True)
agent, master = pty.fork()
if agent == 0:
    os.execvp("pkttyagent", ["pkttyagent", "--process", str(child), "--notify-fd", str(notify_write)])
os.close(notify_write)
# pkttyagent closes the descriptor once it is registered with polkit.
while os.read(notify_read, 64):
    pass
os.write(go_write, b"g")
os.close(go_write)

said = b""
while True:
    ended, status = os.waitpid(child, os.WNOHANG)
    if ended == child:
        break
    ready, _, _ = select.select([master], [], [], 0.2)
    if not ready:
        continue
    try:
        said += os.read(master, 4096)
    except OSError:
        continue
    # The prompt may come in pieces; whatever follows it is the next read's.
    if b"assword:" in said:
        # Typed only once the terminal stops echoing: the agent turns echo off
        # with a flush of pending input, which would drop an early answer.
        for _ in range(400):
            if not termios.tcgetattr(master)[3] & termios.ECHO:
                break
            time.sleep(0.025)
        os.write(master, password.encode() + b"\n")
        sys.stderr.write("asked\n")
        said = said[said.index(b"assword:") + len(b"assword:"):]
try:
    os.kill(agent, 15)
    os.waitpid(agent, 0)
except OSError:
    pass
sys.exit(os.waitstatus_to_exitcode(status))
