"""What a local user may leave at a fixed name in /tmp that the run uses
(/tmp/cksum.tmp, /tmp/customized_reason, /tmp/bootmnt): the run clears it
without following it and goes on, and leaves alone what it leads to and a
file of the same name in another directory."""

from __future__ import annotations

import os
import re
import signal
import threading
import time
from pathlib import Path

# Kinds of entries planted at the name.
PLANTS = ["link to a directory", "FIFO", "regular file", "another user's directory tree"]
USER = 1000


def plant(app, path: str, kind: str):
    """Puts `kind` at path inside the appliance, and beside it a directory
    that a planted link leads to and a user's file of the same name in
    another directory; returns a check that both are as they were."""
    name = Path(path).name
    at = app.path(path)
    elsewhere = app.write("/tmp/elsewhere/keep", b"someone's")
    similar = app.write(f"/tmp/user/{name}", b"a user's own file")
    if kind == "link to a directory":
        os.symlink("/tmp/elsewhere", at)
    elif kind == "FIFO":
        os.mkfifo(at)
    elif kind == "regular file":
        at.write_bytes(b"not what the run wrote")
    elif kind == "another user's directory tree":
        # Deeper than one level, with a link out and a FIFO inside.
        (at / "a" / "b").mkdir(parents=True)
        (at / "a" / "b" / "f").write_bytes(b"x")
        os.mkfifo(at / "a" / "fifo")
        os.symlink("/tmp/elsewhere", at / "a" / "b" / "out")
        for p in (at, at / "a", at / "a" / "b"):
            os.chown(p, USER, USER)
    else:
        raise ValueError(kind)

    def left_alone():
        assert sorted(p.name for p in elsewhere.parent.iterdir()) == ["keep"]
        assert elsewhere.read_bytes() == b"someone's"
        assert similar.read_bytes() == b"a user's own file"

    return left_alone


def mount_at(app, path: str) -> Path:
    """Mounts a tmpfs at path, in the run's namespace, holding a file
    `inside`; returns the host path where the teardown leaves a copy of
    what the mount holds after the run."""
    q = f'"$R{path}"'
    app.setup_commands += [f"mkdir -p {q}", f"mount -t tmpfs tmpfs {q}",
                           f"echo inside >{q}/inside"]
    after = Path(app.work) / "mount.after"
    app.teardown_commands += [f'ls -A {q} >"$W/mount.after"; cat {q}/inside >>"$W/mount.after"']
    return after


def host_pid(app, nspid: int) -> int:
    """The process of the appliance that strace (inside the appliance's PID
    namespace) shows as nspid."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            status = open(f"/proc/{entry}/status").read()
            root = os.readlink(f"/proc/{entry}/root")
        except OSError:
            continue
        ns = re.search(r"^NSpid:\s+(.*)$", status, re.M)
        if ns and int(ns.group(1).split()[-1]) == nspid and root == str(app.root):
            return int(entry)
    raise AssertionError(f"no process {nspid} in the appliance")


def runs(pid: int, program: str) -> bool:
    """Whether the process pid runs program: its own name first on its
    command line, or, for a target build's program under the processor
    emulator (binfmt_misc with argv[0] kept), the program's path and name
    after the emulator's."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        args = f.read().split(b"\0")[:3]
    return os.path.basename(program).encode() in [os.path.basename(a) for a in args]


def run_held_once(app, hold: tuple, action, run):
    """run(strace) under strace arguments that stop the program at hold (the
    call's name and its number in the program), then does action() while it
    is stopped and lets it go on; whether action() was done, and what run
    answered. The stop lasts until the action is done: no timing."""
    name, nth = hold
    out = app.work / "held.trace"
    out.unlink(missing_ok=True)
    done, stop = threading.Event(), threading.Event()

    def watch():
        while not stop.is_set():
            text = out.read_text() if out.exists() else ""
            m = re.search(r"^(\d+)\s+--- stopped by SIGSTOP ---", text, re.M)
            if m:
                action()
                done.set()
                os.kill(host_pid(app, int(m.group(1))), signal.SIGCONT)
                return
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        r = run(["-o", str(out), "-e", f"inject={name}:signal=SIGSTOP:when={nth}"])
    finally:
        stop.set()
        watcher.join()
    return done.is_set(), r
