"""The reboot redirect in the fake appliance, through a test driver (no step
of the update run reaches it): the names that redirect, the wait for the
hardware daemon, the power-on entry from the clock, and the replacement and
restoration of /sbin/reboot.

/sbin/reboot, /sbin/poweroff and /sbin/halt exist here only as recording
stubs inside the appliance. The setup refuses to start anything unless the
stubs are in place, and the driver itself refuses to run outside the
appliance, so the machine's own commands can never be called."""

import hashlib
import os
import re
import shutil
import time

import pytest

from appliance import find_binary

STUB = ('#!/bin/sh\n'
        '# fake appliance recording stub\n'
        'echo "${0##*/} $*" >>/run/power.log\n')
STUB_MD5 = hashlib.md5(STUB.encode()).hexdigest()
NAMES = ("reboot", "reboot.bak", "poweroff", "halt")


def _driver() -> str:
    return find_binary("REBOOT_DRIVER", "tests/reboot-driver")


# A hardware daemon that runs until the file named by its argument exists.
DAEMON_UNTIL = ('#!/bin/sh\n'
                'while [ ! -e "$1" ]; do sleep 0.02; done\n')


def make(make_appliance, initrd=False, rtc="10:58:45", sim=None, daemon=None, hide_proc=False):
    """An appliance with the stubs, a BIOS driver stand-in with its clock at
    `rtc`, and optionally a hardware daemon: ("hwmond", seconds) runs a
    program named hwmond for that long, ("hwmond-until", None) one that ends
    when the test creates daemon.end in the work directory (end_daemon),
    ("other", seconds) a process of another name; each is named in
    /var/run/hwmond.pid once it runs its own program, so the updater never
    sees the shell that starts it. With hide_proc the daemon's /proc/<pid>
    is missing in the appliance."""
    bios = {"record": "bios.log", "rtc": rtc}
    bios.update(sim or {})
    app = make_appliance(initrd=initrd, files={
        "/.fake-appliance": "",
        "/dev/quorbios": "",
        "/dev/quorbios.sim": bios,
        "/var/run/.keep": "",
    })
    assert str(app.root).startswith("/tmp/appl-")
    dest = app.path(f"{app.layout.update_dir}/reboot-driver")
    shutil.copy2(_driver(), dest)
    os.chmod(dest, 0o755)
    # The stubs are written into the appliance's own /usr overlay only: the
    # commands there may be links to the machine's own programs, so each one
    # is removed first (never written through) and the write refuses to
    # follow a link.
    stub = STUB.replace("'", "'\\''")
    app.setup_commands += ['mountpoint -q "$R/usr" || { echo "no /usr overlay" >&2; exit 98; }']
    for name in ("reboot", "poweroff", "halt"):
        p = f'"$R/usr/sbin/{name}"'
        app.setup_commands += [f"rm -f {p}",
                               f'if [ -e {p} ] || [ -L {p} ]; then exit 97; fi',
                               f"(set -C; printf '%s' '{stub}' >{p})",
                               f"chmod 755 {p}"]
    # Nothing runs unless the three commands are the stubs inside the root.
    app.setup_commands += [
        f'[ ! -L "$R/usr/sbin/{n}" ] && grep -q "recording stub" "$R/usr/sbin/{n}" '
        f'|| {{ echo "no stub {n}" >&2; exit 99; }}'
        for n in ("reboot", "poweroff", "halt")]
    if daemon is not None:
        kind, seconds = daemon
        if kind == "hwmond-until":
            (app.work / "hwmond").write_text(DAEMON_UNTIL)
            os.chmod(app.work / "hwmond", 0o755)
            start, comm = '"$W/hwmond" "$W/daemon.end"', "hwmond"
        elif kind == "hwmond":
            app.setup_commands += ['cp /bin/sleep "$W/hwmond"']
            start, comm = f'"$W/hwmond" {seconds}', "hwmond"
        else:
            start, comm = f"/bin/sleep {seconds}", "sleep"
        # The child names the shell until its exec: the pid file is written
        # once /proc names the daemon's own program (at most 20 s).
        app.setup_commands += [
            f"{start} & DAEMON=$!",
            'n=0; until [ "$(cat "$R/.hostproc/$DAEMON/comm" 2>/dev/null)" = ' + comm + ' ]; '
            'do n=$((n + 1)); [ $n -le 2000 ] || exit 95; sleep 0.01; done',
            'echo "$DAEMON" >"$R/var/run/hwmond.pid"']
        if hide_proc:
            app.setup_commands += ['rm -f "$R/proc/$DAEMON"']
        app.teardown_commands += [
            'if kill -0 "$DAEMON" 2>/dev/null; then echo alive; else echo gone; fi '
            '>"$W/daemon.txt"',
            'kill "$DAEMON" 2>/dev/null || true']
    app.teardown_commands += [
        'for n in ' + " ".join(NAMES) + '; do p="$R/usr/sbin/$n"; '
        'if [ -L "$p" ]; then echo "$n link $(readlink "$p")"; '
        'elif [ -f "$p" ]; then echo "$n file $(md5sum <"$p" | cut -c1-32)"; '
        'elif [ -d "$p" ]; then echo "$n dir"; '
        'else echo "$n none"; fi; done >"$W/sbin.txt"']
    return app


def run(app, *words, on_syslog=None):
    r = app.run(*words, program=f"{app.layout.update_dir}/reboot-driver",
                cwd=app.layout.update_dir, timeout=120, on_syslog=on_syslog)
    assert r.status == 0, (r.stdout, r.stderr)
    results = dict(line.split("=", 1) for line in r.stdout.splitlines())
    return {k: int(v) for k, v in results.items()}, r


def power_log(app) -> list:
    data = app.read("/run/power.log")
    return data.decode().splitlines() if data else []


def bios_log(app) -> list:
    data = app.read("/dev/bios.log")
    return data.decode().splitlines() if data else []


def sbin(app) -> dict:
    text = (app.work / "sbin.txt").read_text()
    return {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in text.splitlines()}


def poweron_entry(line: str):
    m = re.fullmatch(r"poweron count=1 enabled=1 entries=([0-9a-f]{6})0*", line)
    assert m, line
    b = bytes.fromhex(m.group(1))
    return b[1], b[0], b[2]  # hour, minute, weekday mask


def test_driver_refuses_outside_the_appliance(make_appliance):
    app = make(make_appliance)
    os.unlink(app.path("/.fake-appliance"))
    r = app.run("invoke", "reboot", program=f"{app.layout.update_dir}/reboot-driver",
                cwd=app.layout.update_dir)
    assert r.status == 100
    assert power_log(app) == [] and bios_log(app) == []


def test_names_that_redirect(make_appliance):
    app = make(make_appliance)
    redirect = ["/sbin/reboot", "reboot", "./bin/reboot", "../x/reboot"]
    other = ["updater", "/sbin/reboot.bak", "rebooting", "/reboot/x", "Reboot", "", "/sbin/"]
    words = []
    for name in redirect + other:
        words += ["invoke", name]
    results, r = run(app, *words, "invoke", "NULL")
    for name in redirect:
        assert results[f"invoke {name}"] == 0, name
    for name in other:
        assert results[f"invoke {name}"] == 1, name
    assert results["invoke NULL"] == -1
    assert r.has_log(r"^reboot_redirect\.cpp:\d+ Invalid parameter\.$")
    # Every redirect scheduled the power-on, then powered off.
    assert power_log(app) == ["poweroff "] * len(redirect)
    assert bios_log(app).count("rtc") == len(redirect)
    assert len([x for x in bios_log(app) if x.startswith("poweron")]) == len(redirect)


@pytest.mark.parametrize("rtc,hour,minute", [
    ("10:58:45", 11, 0),   # one minute ahead, one more for the seconds
    ("10:58:29", 10, 59),
    ("23:59:10", 0, 0),    # into the next hour and day
    ("23:58:30", 0, 0),
    ("07:05:00", 7, 6),
])
def test_power_on_entry_from_the_bios_clock(make_appliance, rtc, hour, minute):
    app = make(make_appliance, rtc=rtc)
    results, r = run(app, "power-on")
    assert results["power-on"] == 0
    lines = bios_log(app)
    assert lines[0] == "rtc"
    assert poweron_entry(lines[1]) == (hour, minute, 0x7F)
    assert lines[2].startswith("command code=0x5700 length=0 ")


def test_power_on_entry_from_the_system_clock_with_initrd(make_appliance):
    app = make(make_appliance, initrd=True)

    def expected(t):
        tm = time.gmtime(t)  # the appliance has no zone: local time is UTC
        m = tm.tm_min + 2 + (1 if tm.tm_sec > 29 else 0)
        h = tm.tm_hour
        if m > 59:
            m, h = m - 60, h + 1
        return (h - 24 if h > 23 else h, m, 0x7F)

    before = time.time()
    results, _ = run(app, "power-on")
    after = time.time()
    assert results["power-on"] == 0
    lines = bios_log(app)
    assert "rtc" not in lines
    assert poweron_entry(lines[0]) in {expected(before), expected(after)}


@pytest.mark.parametrize("sim,message", [
    ({"fail.rtc": "1,2"}, "Failed to get current time."),
    ({"rtc": "50:10:00"}, "Failed to set next power-on. please do it manually."),
    ({"fail.poweron": "1,2"}, "Failed to set next power-on. please do it manually."),
])
def test_failed_scheduling_does_not_power_off(make_appliance, sim, message):
    app = make(make_appliance, sim=sim)
    results, r = run(app, "power-on", "invoke", "/sbin/reboot")
    assert results == {"power-on": -1, "invoke /sbin/reboot": 0}
    assert r.has_log(r"^reboot_redirect\.cpp:\d+ " + re.escape(message) + "$")
    assert power_log(app) == []


def test_missing_bios_device(make_appliance):
    app = make(make_appliance)
    os.unlink(app.path("/dev/quorbios"))
    results, r = run(app, "invoke", "reboot")
    assert results == {"invoke reboot": 0}
    assert r.has_log(r"^reboot_redirect\.cpp:\d+ Failed to get device\.$")
    assert power_log(app) == []


WAIT_LINE = r"reboot_redirect\.cpp:\d+ Waiting for hwmond terminatation --- (\d)"


def waits(r) -> list:
    return [int(m.group(1)) for t in r.log_texts() if (m := re.fullmatch(WAIT_LINE, t))]


def test_daemon_that_does_not_end_is_killed(make_appliance):
    app = make(make_appliance, daemon=("hwmond", 60))
    t0 = time.monotonic()
    results, r = run(app, "invoke", "/sbin/reboot")
    assert time.monotonic() - t0 >= 8  # five waits of 1 s, then 3 s after the kill
    assert results == {"invoke /sbin/reboot": 0}
    assert waits(r) == [5, 4, 3, 2, 1]
    assert r.has_log(r"^reboot_redirect\.cpp:\d+ Send SIGKILL to Hwmond$")
    assert (app.work / "daemon.txt").read_text().strip() == "gone"
    assert power_log(app) == ["poweroff "]


def test_daemon_that_ends_by_itself(make_appliance):
    app = make(make_appliance, daemon=("hwmond-until", None))

    def end_daemon(line):
        # The daemon ends once the program has begun to wait for it.
        if re.fullmatch(WAIT_LINE, line.text):
            (app.work / "daemon.end").touch()

    results, r = run(app, "power-on", on_syslog=end_daemon)
    assert results == {"power-on": 0}
    # At least one wait; it stops well before the fifth, which the machine's
    # load alone cannot stretch to five seconds.
    assert waits(r)[:1] == [5] and len(waits(r)) < 5, waits(r)
    assert waits(r) == [5, 4, 3, 2, 1][:len(waits(r))]
    assert not r.has_log("SIGKILL")
    assert (app.work / "daemon.txt").read_text().strip() == "gone"
    assert bios_log(app)[0] == "rtc"


def test_reused_pid_is_never_killed(make_appliance):
    app = make(make_appliance, daemon=("other", 60))
    results, r = run(app, "power-on")
    assert results == {"power-on": 0}
    assert waits(r) == []
    assert not r.has_log("SIGKILL")
    assert (app.work / "daemon.txt").read_text().strip() == "alive"


def test_daemon_whose_proc_entry_cannot_be_read(make_appliance):
    # Its name cannot be read: one answer for the waits and the kill, that of
    # the live pid the pid file names (the daemon).
    app = make(make_appliance, daemon=("hwmond", 60), hide_proc=True)
    results, r = run(app, "power-on")
    assert results == {"power-on": 0}
    assert waits(r) == [5, 4, 3, 2, 1]
    assert r.has_log(r"^reboot_redirect\.cpp:\d+ Send SIGKILL to Hwmond$")
    assert not r.has_log("not hwmond")
    assert (app.work / "daemon.txt").read_text().strip() == "gone"


def test_pid_file_missing_or_empty_skips_the_wait(make_appliance):
    app = make(make_appliance)
    app.write("/var/run/hwmond.pid", "not a pid\n")
    results, r = run(app, "power-on")
    assert results == {"power-on": 0} and waits(r) == []


@pytest.mark.parametrize("initrd", [False, True])
def test_replace_and_restore(make_appliance, initrd):
    app = make(make_appliance, initrd=initrd)
    updater_md5 = hashlib.md5(app.read(f"{app.layout.update_dir}/updater")).hexdigest()
    results, r = run(app, "replace")
    assert results == {"replace": 0}
    state = sbin(app)
    assert state["reboot"] == f"file {updater_md5}"
    assert state["reboot.bak"] == f"file {STUB_MD5}"
    # With /initrd poweroff and halt become copies of the saved command.
    assert state["poweroff"] == f"file {STUB_MD5}"
    assert state["halt"] == f"file {STUB_MD5}"

    results, r = run(app, "restore")
    assert results == {"restore": 0}
    state = sbin(app)
    assert state["reboot"] == f"file {STUB_MD5}"
    assert state["reboot.bak"] == "none"
    if initrd:
        assert state["poweroff"] == "link /sbin/reboot"
        assert state["halt"] == "link /sbin/reboot"
    else:
        assert state["poweroff"] == f"file {STUB_MD5}"
        assert state["halt"] == f"file {STUB_MD5}"
    assert power_log(app) == []


def test_second_replacement_keeps_the_saved_command(make_appliance):
    app = make(make_appliance)
    _, r = run(app, "replace", "replace", "restore", "restore")
    lines = r.stdout.splitlines()
    assert lines == ["replace=0", "replace=-1", "restore=0", "restore=-1"]
    assert r.has_log(r"^reboot_redirect\.cpp:\d+ backup file does not exist\.$")
    state = sbin(app)
    assert state["reboot"] == f"file {STUB_MD5}" and state["reboot.bak"] == "none"


@pytest.mark.parametrize("initrd", [False, True])
def test_failed_copy_puts_reboot_back(make_appliance, initrd):
    app = make(make_appliance, initrd=initrd)
    # No updater in the current directory: the last copy fails.
    os.unlink(app.path(f"{app.layout.update_dir}/updater"))
    results, r = run(app, "replace")
    assert results["replace"] not in (0, -1)  # the copy command's exit code
    assert r.has_log(r"^reboot_redirect\.cpp:\d+ failed to create new reboot\.$")
    state = sbin(app)
    assert state["reboot"] == f"file {STUB_MD5}"
    assert state["reboot.bak"] == "none"
    assert state["poweroff"] == f"file {STUB_MD5}"


def test_restore_without_saved_copy_changes_nothing(make_appliance):
    app = make(make_appliance, initrd=True)
    results, r = run(app, "restore")
    assert results == {"restore": -1}
    state = sbin(app)
    assert state == {"reboot": f"file {STUB_MD5}", "reboot.bak": "none",
                     "poweroff": f"file {STUB_MD5}", "halt": f"file {STUB_MD5}"}


# The usual layout: /sbin/reboot is a link to a multi-call program.
MULTICALL = ['M="$R/usr/sbin/multicall"', "cp \"$R/usr/sbin/reboot\" \"$M\"",
             'rm "$R/usr/sbin/reboot"', 'ln -s /sbin/multicall "$R/usr/sbin/reboot"']


@pytest.mark.parametrize("initrd", [False, True])
def test_linked_reboot_is_replaced_and_restored_as_a_link(make_appliance, initrd):
    app = make(make_appliance, initrd=initrd)
    app.setup_commands += MULTICALL
    updater_md5 = hashlib.md5(app.read(f"{app.layout.update_dir}/updater")).hexdigest()
    _, r = run(app, "replace", "restore")
    assert r.stdout.splitlines() == ["replace=0", "restore=0"], r.log_texts()
    state = sbin(app)
    assert state["reboot"] == "link /sbin/multicall"
    assert state["reboot.bak"] == "none"
    if initrd:
        assert state["poweroff"] == "link /sbin/reboot"
        assert state["halt"] == "link /sbin/reboot"
    else:
        assert state["poweroff"] == f"file {STUB_MD5}"
        assert state["halt"] == f"file {STUB_MD5}"
    assert power_log(app) == []

    # Between the two the updater stood in the link's place, and the link
    # was kept as a link (with /initrd poweroff and halt copies of it).
    app = make(make_appliance, initrd=initrd)
    app.setup_commands += MULTICALL
    results, _ = run(app, "replace")
    assert results == {"replace": 0}
    state = sbin(app)
    assert state["reboot"] == f"file {updater_md5}"
    assert state["reboot.bak"] == "link /sbin/multicall"
    if initrd:
        assert state["poweroff"] == state["halt"] == "link /sbin/multicall"


@pytest.mark.parametrize("planted, restored", [
    ('ln -s /etc/passwd "$B"', "link /etc/passwd"),
    ('ln -s /nowhere "$B"', "link /nowhere"),
    ('mkfifo "$B"', "none"),  # not a regular file nor a link: listed as none
])
def test_restore_moves_whatever_can_stand_in_the_place(make_appliance, planted, restored):
    # The saved name is put back as it is: only a directory could not be run
    # in the command's place.
    app = make(make_appliance)
    app.setup_commands += ['B="$R/usr/sbin/reboot.bak"', planted]
    results, r = run(app, "restore")
    assert results == {"restore": 0}, r.log_texts()
    state = sbin(app)
    assert state["reboot"] == restored and state["reboot.bak"] == "none"


@pytest.mark.parametrize("initrd", [False, True])
@pytest.mark.parametrize("reboot", ["stub", "missing"])
def test_restore_refuses_a_directory(make_appliance, initrd, reboot):
    # A directory never takes the command's place, also when /sbin/reboot is
    # missing: /sbin/reboot stays as it is, and so do poweroff and halt.
    app = make(make_appliance, initrd=initrd)
    app.setup_commands += ['B="$R/usr/sbin/reboot.bak"', 'mkdir "$B"', 'touch "$B/x"']
    if reboot == "missing":
        app.setup_commands += ['rm "$R/usr/sbin/reboot"']
    results, r = run(app, "restore")
    assert results == {"restore": -1}
    assert r.has_log(r"^reboot_redirect\.cpp:\d+ /sbin/reboot\.bak is a directory, "
                     r"not restored\.$")
    assert r.has_log(r"^reboot_redirect\.cpp:\d+ failed to restore reboot binary\.$")
    state = sbin(app)
    assert state["reboot"] == (f"file {STUB_MD5}" if reboot == "stub" else "none")
    assert state["reboot.bak"] == "dir"
    assert state["poweroff"] == f"file {STUB_MD5}" and state["halt"] == f"file {STUB_MD5}"


def test_restore_over_a_directory_cannot_remove_it(make_appliance):
    # The replaced command cannot be removed when a directory stands in its
    # place: the saved one stays saved.
    app = make(make_appliance)
    app.setup_commands += ['S="$R/usr/sbin"', 'mv "$S/reboot" "$S/reboot.bak"',
                           'mkdir "$S/reboot"', 'touch "$S/reboot/x"']
    results, r = run(app, "restore")
    assert results == {"restore": -1}
    assert r.has_log(r"^reboot_redirect\.cpp:\d+ failed to remove replaced reboot\.$")
    state = sbin(app)
    assert state["reboot"] == "dir" and state["reboot.bak"] == f"file {STUB_MD5}"
