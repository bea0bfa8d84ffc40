"""One run at a time: the update run and the on-disk comparison (-d) hold the
run lock for their whole pass; another one started meanwhile ends at once
with 24 and touches nothing. The recover-patch check (-a) and the pre-update
check (-p) only read and run beside them. A step unmounts /tmpRoot only when
it mounted it itself."""

import os
import re
import stat

import pytest

from post_fixtures import (ARCHIVE, PATCH_DIR, SYS_DEV, SYSTEM_TAR, UPDATE_DIR,
                           assert_checksum_line, layout, package, seal, volume_files)

LOCK = "/run/updater.lock"
BUSY = 24
REFUSED = r"^\S+:\d+ another update run is in progress \(/run/updater\.lock is locked\)"
SECOND_STATUS = "/tmp/second.status"
START_LINE = "\tStart of the update..."


def with_second_run(app, args):
    """Makes the package's updater_manutil start a second pass of the program
    with `args` while the first run waits for it (after its analysis, with
    the lock held), and leave that pass's exit status in SECOND_STATUS."""
    words = " ".join(args)
    app.write(f"{UPDATE_DIR}/updater_manutil",
              "#!/bin/sh\n"
              f"{UPDATE_DIR}/updater {words}\n"
              f"echo $? >{SECOND_STATUS}\n", mode=0o755)


def assert_first_run_sound(app, r):
    assert r.status == 0, r.syslog
    assert r.congratulated()
    assert not [ln for ln in r.update_log if "Failed to accomplish" in ln], r.update_log
    # Only the first run's own progress: C and R texts (the flash is
    # skipped), never a failure or an A/P text of the second pass.
    seq = r.progress_sequence
    assert seq[0] == ("C", 0) and seq[-2:] == [("R", 0), ("R", 0)], seq
    assert {s for s, _ in seq} == {"C", "R"} and all(v >= 0 for _, v in seq), seq
    files = volume_files(app)
    assert files["QuorUpgrade.tar"] == SYSTEM_TAR
    assert_checksum_line(files["checksum.quor"].decode().rstrip("\n"), "QuorUpgrade.tar",
                         SYSTEM_TAR)
    patch = {n for n in app.image_files(SYS_DEV) if n.startswith(PATCH_DIR + "/")}
    assert f"{PATCH_DIR}/checksum.quor" in patch and f"{PATCH_DIR}/VERSION" in patch
    assert not any(m[1] == "/tmpRoot" for m in r.mounts_after), r.mounts_after


@pytest.mark.parametrize("initrd, second", [
    pytest.param(True, [], id="second update run"),
    pytest.param(False, [], id="second update run of a network install"),
    pytest.param(False, ["-d", UPDATE_DIR], id="on-disk comparison during an update run"),
])
def test_second_run_during_an_update_run_is_refused(make_appliance, initrd, second):
    app = make_appliance(**layout(initrd=initrd))
    with_second_run(app, second)
    seal(app)
    r = app.run(record_progress=True)
    assert app.read(SECOND_STATUS) == f"{BUSY}\n".encode(), r.syslog
    assert len([t for t in r.log_texts() if re.search(REFUSED, t)]) == 1
    assert_first_run_sound(app, r)


@pytest.mark.parametrize("second, status", [
    pytest.param(["-a", "/tmpRoot"], 255, id="recover-patch check"),
    pytest.param(["-p"], 62, id="pre-update check"),
])
def test_read_only_modes_run_beside_an_update_run(make_appliance, second, status):
    app = make_appliance(**layout())
    with_second_run(app, second)
    seal(app)
    r = app.run(record_progress=True)
    assert app.read(SECOND_STATUS) == f"{status}\n".encode(), r.syslog
    assert not r.has_log(REFUSED)
    assert_first_run_sound(app, r)


# Setup lines that hold the lock the way another run does, for the whole run
# of the program (the script's shell keeps the descriptor).
HOLD_LOCK = ['exec 9>"$R/run/updater.lock"', "flock -n 9"]


@pytest.mark.parametrize("args, initrd, setup, symlinks, logged", [
    pytest.param([], True, HOLD_LOCK, {}, REFUSED, id="update run"),
    pytest.param([], False, HOLD_LOCK, {}, REFUSED, id="update run of a network install"),
    pytest.param(["-d", UPDATE_DIR], False, HOLD_LOCK, {}, REFUSED, id="on-disk comparison"),
    # A lock file that cannot be trusted is no lock: no run starts.
    pytest.param([], True, [], {LOCK: "/etc/victim"},
                 r"^\S+:\d+ cannot open the lock file /run/updater\.lock, errno = 40, ",
                 id="link at the lock file"),
])
def test_refused_run_touches_nothing(make_appliance, args, initrd, setup, symlinks, logged):
    app = make_appliance(**layout(initrd=initrd, symlinks=symlinks,
                                  files={"/etc/victim": b"precious\n"}))
    seal(app)
    # What the running pass shows the user stays as it is.
    app.write("/tmp/update.progress", b"P:60:      ")
    app.setup_commands += setup
    r = app.run(*args)
    assert r.status == BUSY, r.syslog
    assert r.progress == b"P:60:      "
    assert r.message is None
    # Only the start-up line of every invocation; no failure end.
    assert len(r.update_log) == 1 and r.update_log[0].endswith(START_LINE), r.update_log
    texts = r.log_texts()
    assert len(texts) == 2 and texts[0].endswith(" Start of the updater..."), texts
    assert r.has_log(logged), texts
    assert volume_files(app) == {}
    assert app.read(f"{UPDATE_DIR}/hda1.tgz") == ARCHIVE
    assert not any(m[1] == "/tmpRoot" for m in r.mounts_after), r.mounts_after
    assert app.read("/etc/victim") == b"precious\n"


@pytest.mark.parametrize("args, initrd", [
    pytest.param([], True, id="post-action"),
    pytest.param([], False, id="analysis and post-action of a network install"),
    pytest.param(["-d", UPDATE_DIR], False, id="on-disk comparison"),
])
def test_mount_made_by_someone_else_stays(make_appliance, args, initrd):
    app = make_appliance(**layout(initrd=initrd))
    seal(app)
    # The system partition mounted at /tmpRoot before the run, under the
    # device name the run looks for.
    app.setup_commands += ['mkdir -p "$R/tmpRoot"', f'chroot "$R" /bin/mount {SYS_DEV} /tmpRoot']
    r = app.run(*args)
    assert r.status == 0, r.syslog
    assert r.has_log(r"already mounted\. dev=/dev/sda1, path=/tmpRoot$")
    assert (SYS_DEV, "/tmpRoot") in r.mounts_after, r.mounts_after
    if not args:
        # The recover copy went onto the system partition mounted there.
        assert f"{PATCH_DIR}/checksum.quor" in app.image_files(SYS_DEV)


def test_lock_file_left_by_an_ended_run_does_not_refuse_the_next(make_appliance):
    app = make_appliance(**layout(pkg=package(with_archive=False, with_extras=False)))
    seal(app)
    assert app.run().status == 0
    assert app.path(LOCK).is_file()
    r = app.run()
    assert r.status == 0, r.syslog
    assert not r.has_log(REFUSED)


@pytest.mark.parametrize("args, initrd", [
    pytest.param([], True, id="update run"),
    pytest.param(["-d", UPDATE_DIR], False, id="on-disk comparison"),
])
def test_system_without_run_directory_still_updates(make_appliance, args, initrd):
    pkg = package(with_archive=False, with_extras=False)
    app = make_appliance(**layout(initrd=initrd, pkg=pkg))
    seal(app)
    os.rmdir(app.path("/run"))
    r = app.run(*args)
    assert r.status == 0, r.syslog
    assert r.has_log(r"^\S+:\d+ /run was missing: made it for the lock file$")
    st = os.lstat(app.path("/run"))
    assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o755
    assert app.path(LOCK).is_file()
    if not args:
        assert r.congratulated()
