"""The boot images' backup (quorb@ckup) held from its check to its last
use: a directory put under its name during a run (on an eMMC appliance,
during the restore or before the rollback; on a boot device, before the
release) gives nothing and receives nothing, each saved file is written back
from the file that was proven, and the release takes the boot loader's line
off with the images'. The rows to put back are picked from one read of the
mark, and a read that fails keeps the backup whole. What stands under a
saved name in a directory that others could once write does not stop a
run."""

from __future__ import annotations

import os
import re
import shutil
import signal
import threading
import time
import zlib

import pytest

from boot_fixtures import (BACKUP_DIR, BOOT_DEV, DRIVER, EMMC_DEV, MARK, NEW, NEW_LOADER, OLD,
                           boot_device_layout, build, default_checksum_lines, from_layout,
                           mark_names, package_checksum)
from planted import PLANTS, USER, host_pid, plant, runs
from test_flash_backup_planted import syscall_of, with_crc

POINTER = "/etc/quorupdate.unfinished"
# What the backup of the eMMC branch holds: the rows' partition names, the
# partition's checksum file and the ramdisk's install name.
IMAGES = ["zImage", "rd.gz", "vendor", "checksum.quor", "rd.bin"]
FORGED = "/volume1/forged"
SET_ASIDE = "/volume1/set-aside"
FORGED_BYTES = b"\x27forged by a user "
# Well beyond a run's time under load; a run held for good is killed at it.
LIMIT = 120
UPDATER = "updater"


class Stand:
    """One eMMC appliance, with the state a first run of the branch left
    (new images on the partition, the old ones saved and marked) kept so
    that each test starts from it again."""

    def __init__(self, make_appliance):
        self.app = build(make_appliance, boot_device_layout(emmc=True))
        app = self.app
        self.partition = app.block_bytes(EMMC_DEV)
        self.old = app.image_files(EMMC_DEV)
        result, r = self.run()
        assert result == 0, r.log_texts()
        assert mark_names(app) == IMAGES
        self.new = app.image_files(EMMC_DEV)
        self.after_first = app.block_bytes(EMMC_DEV)
        self.backup = app.dir_files(BACKUP_DIR)
        self.pointer = app.read(POINTER)

    def reset(self, first_run: bool = True) -> None:
        """The state after the first run (or before it)."""
        app = self.app
        app.setup_commands, app.teardown_commands = [], []
        for p in (BACKUP_DIR, FORGED, SET_ASIDE, "/tmp/elsewhere", "/tmp/user"):
            if app.path(p).is_dir() and not app.path(p).is_symlink():
                shutil.rmtree(app.path(p))
        app.path(POINTER).unlink(missing_ok=True)
        os.chmod(app.path("/volume1"), 0o755)
        if not first_run:
            app.write_block_bytes(EMMC_DEV, self.partition)
            return
        app.write_block_bytes(EMMC_DEV, self.after_first)
        app.path(BACKUP_DIR).mkdir(mode=0o755)
        os.chmod(app.path(BACKUP_DIR), 0o755)
        for name, data in self.backup.items():
            app.write(f"{BACKUP_DIR}/{name}", data)
            os.chmod(app.path(f"{BACKUP_DIR}/{name}"), 0o644)
        app.write(POINTER, self.pointer)

    def run(self, strace: list | None = None):
        """The branch run once: (result, RunResult)."""
        r = self.app.run("emmc", program=DRIVER, strace=strace, timeout=LIMIT)
        m = re.search(r"result=(-?\d+)", r.stdout)
        assert m, f"driver printed no result: {r.stdout!r} {r.stderr!r}"
        return int(m.group(1)), r


@pytest.fixture(scope="module")
def stand(make_module_appliance):
    return Stand(make_module_appliance)


# ---- quorb@ckup exchanged during a run --------------------------------------------
#
# The volume's root is writable by a user (no sticky bit): they may rename
# what stands in it at any moment. The run is held (strace stops it with
# SIGSTOP) at one moment of its restore, the user's own directory takes the
# place of root's marked quorb@ckup, and the run goes on. The user's copies
# of the kernel and of the checksum file have the size and the CRC-32 of the
# saved ones, so the mark cannot tell them apart.

def forge(stand) -> None:
    """Beside root's backup, the user's forged copy of it, mark and all."""
    app = stand.app
    os.chmod(app.path("/volume1"), 0o777)
    app.path(FORGED).mkdir()
    for name, data in stand.backup.items():
        app.write(f"{FORGED}/{name}", data)
    for name in ("zImage", "checksum.quor"):
        saved = stand.backup[name]
        forged = (FORGED_BYTES * len(saved))[:len(saved)]
        app.write(f"{FORGED}/{name}", with_crc(forged, zlib.crc32(saved)))
    for p in [app.path(FORGED)] + list(app.path(FORGED).iterdir()):
        os.chown(p, USER, USER)


# Where the run is held: a predicate on the lines of a probe run's trace,
# and whether the hold comes after the call that matches (True) or after the
# call before it (False).
RECOVERY_HOLDS = {
    "after the check of the directory, before its mark is read":
        (lambda ln: "openat(" in ln and '.unfinished", O_RDONLY' in ln, False),
    "after the mark is read, before the saved files are opened":
        (lambda ln: "openat(" in ln and re.search(r'"zImage", O_RDONLY', ln), False),
    "between the saved files' proof and their restore":
        (lambda ln: "Restoring [zImage]" in ln, True),
}
ROLLBACK_HOLDS = {
    "after the failed verification, before the restore":
        (lambda ln: "failed to verify images" in ln, True),
    "between the saved files' proof and their restore":
        (lambda ln: "Restoring [zImage]" in ln, True),
}


def hold_point(trace: list, match, at_match: bool):
    """The call (name, number among the branch's calls of that name) after
    which the run is held."""
    pid = next(syscall_of(ln)[0] for ln in trace if syscall_of(ln))
    calls = [(i, syscall_of(ln)[1]) for i, ln in enumerate(trace)
             if syscall_of(ln) and syscall_of(ln)[0] == pid]
    k = next(n for n, (i, _) in enumerate(calls) if match(trace[i]))
    if not at_match:
        k -= 1
    name = calls[k][1]
    return name, sum(1 for _, c in calls[:k + 1] if c == name)


def act_when_held(app, out, program: str, action, done, stop) -> None:
    """Watches the trace out: once the run (the process of program) is held,
    action() is done and the run goes on. The stop also lands on each
    process the run starts that makes as many calls of the kind (mount,
    umount): those are let go at once."""
    held = set()
    while not stop.is_set():
        text = out.read_text() if out.exists() else ""
        for m in re.finditer(r"^(\d+)\s+--- stopped by SIGSTOP ---", text, re.M):
            nspid = int(m.group(1))
            if nspid in held:
                continue
            held.add(nspid)
            pid = host_pid(app, nspid)
            if runs(pid, program) and not done.is_set():
                action()
                done.set()
            os.kill(pid, signal.SIGCONT)
        time.sleep(0.01)


def swap(app) -> None:
    """The user's move: root's quorb@ckup set aside, their own directory
    under its name."""
    os.rename(app.path(BACKUP_DIR), app.path(SET_ASIDE))
    os.rename(app.path(FORGED), app.path(BACKUP_DIR))


def run_held(app, args: list, hold: tuple, action, strace: list):
    """The run of args under strace with these arguments, held at hold (the
    call's name and number) while action() is done; whether it was, and
    the result."""
    name, nth = hold
    out = app.work / "held.trace"
    out.unlink(missing_ok=True)
    done, stop = threading.Event(), threading.Event()
    program = DRIVER if args[-1] == "emmc" else UPDATER
    watcher = threading.Thread(target=act_when_held, args=(app, out, program, action, done, stop))
    watcher.start()
    try:
        r = app.run(*args, program=program if program == DRIVER else None, timeout=LIMIT,
                    strace=strace + ["-o", str(out), "-e",
                                     f"inject={name}:signal=SIGSTOP:when={nth}"])
    finally:
        stop.set()
        watcher.join()
    return done.is_set(), r


def run_with_swap(stand, prepare, hold):
    """The branch probed, then run again from the same state held at the
    hold while the user's forged directory takes the place of quorb@ckup;
    whether the exchange was made, the result and the user's mark."""
    app = stand.app
    probe = app.work / "probe.trace"
    prepare()
    stand.run(strace=["-s", "256", "-o", str(probe)])
    point = hold_point(probe.read_text().splitlines(), *hold)

    prepare()
    forge(stand)
    forged_mark = app.read(f"{FORGED}/.unfinished")
    swapped, r = run_held(app, ["emmc"], point, lambda: swap(app), [])
    m = re.search(r"result=(-?\d+)", r.stdout)
    assert m, f"driver printed no result: {r.stdout!r} {r.stderr!r}"
    return swapped, (int(m.group(1)), r), forged_mark


def assert_nothing_forged(stand, forged_mark: bytes) -> None:
    app = stand.app
    files = app.image_files(EMMC_DEV)
    assert not any(FORGED_BYTES in data for data in files.values()), sorted(files)
    # Root's backup, set aside, was let go; the user's directory under the
    # name kept its mark as it was.
    assert app.read(f"{SET_ASIDE}/.unfinished") is None
    assert app.read(MARK) == forged_mark


@pytest.mark.parametrize("where", list(RECOVERY_HOLDS))
def test_backup_exchanged_during_the_recovery_never_reaches_the_partition(stand, where):
    swapped, (result, r), forged_mark = run_with_swap(stand, stand.reset, RECOVERY_HOLDS[where])
    assert swapped
    # The old images went back from root's backup, as it was checked...
    assert r.has_log(r"the boot images are restored from \[/volume1/quorb@ckup\] and verified"), \
        r.log_texts()
    assert_nothing_forged(stand, forged_mark)
    # ... and the user's directory is no place to save the next backup in.
    assert result == 15, r.log_texts()
    assert stand.app.image_files(EMMC_DEV) == stand.old


@pytest.mark.parametrize("where", list(ROLLBACK_HOLDS))
def test_backup_exchanged_before_the_rollback_never_reaches_the_partition(stand, where):
    def prepare():
        stand.reset(first_run=False)
        # A zImage that fails its verification: the branch puts the old
        # images back from the backup it has just made.
        stand.app.write("/volume1/upd@te/zImage", NEW["zImage"][:-1] + b"!")

    try:
        swapped, (result, r), forged_mark = run_with_swap(stand, prepare, ROLLBACK_HOLDS[where])
    finally:
        stand.app.write("/volume1/upd@te/zImage", NEW["zImage"])
    assert swapped
    assert result == 21, r.log_texts()
    assert_nothing_forged(stand, forged_mark)
    assert stand.app.image_files(EMMC_DEV) == stand.old


class WholeRun:
    """A boot-device appliance whose whole run is probed once: the call
    after which it is held, right before it lets go of its backups."""

    NO_PAUSES = ["-e", "inject=clock_nanosleep,nanosleep:retval=0"]

    def __init__(self, make_appliance):
        package = dict(NEW, **{"RedBoot.msys": NEW_LOADER,
                               "checksum.quor": package_checksum(default_checksum_lines())})
        self.app = app = from_layout(make_appliance, boot_device_layout(package=package))
        self.partition, self.loader = app.block_bytes(BOOT_DEV), app.read("/dev/mtd0")
        probe = app.work / "probe.trace"
        r = app.run("-r", "/volume1",
                    strace=self.NO_PAUSES + ["-e", "trace=all", "-s", "256", "-o", str(probe)])
        assert r.status == 0, r.log_texts()
        # The post-action is done: the backups are let go next.
        self.hold = hold_point(probe.read_text().splitlines(),
                               lambda ln: "==== Finish updater post-action ====" in ln, True)

    def run_held(self, action):
        app = self.app
        app.write_block_bytes(BOOT_DEV, self.partition)
        app.write("/dev/mtd0", self.loader)
        shutil.rmtree(app.path(BACKUP_DIR), ignore_errors=True)
        app.path(POINTER).unlink(missing_ok=True)
        return run_held(app, ["-r", "/volume1"], self.hold, action, self.NO_PAUSES)


def test_backup_exchanged_before_the_release_keeps_the_users_mark(make_appliance):
    # Held right before the release, while the user's directory with a mark
    # of its own takes the name: the run lets go of its own backup, set
    # aside, and the user's mark stays as it was.
    whole = WholeRun(make_appliance)
    app = whole.app
    os.chmod(app.path("/volume1"), 0o777)
    app.write(f"{FORGED}/zImage", OLD["zImage"])
    forged_mark = f"zImage\t{len(OLD['zImage'])}\t{zlib.crc32(OLD['zImage']):08x}\n".encode()
    app.write(f"{FORGED}/.unfinished", forged_mark)
    for p in (FORGED, f"{FORGED}/zImage", f"{FORGED}/.unfinished"):
        os.chown(app.path(p), USER, USER)
    swapped, r = whole.run_held(lambda: swap(app))
    assert swapped
    assert r.status == 0, r.log_texts()
    assert app.read(f"{SET_ASIDE}/.unfinished") is None
    assert app.read(MARK) == forged_mark, r.log_texts()
    assert app.read(f"{BACKUP_DIR}/zImage") == OLD["zImage"]


def test_boot_loader_line_goes_in_the_same_rewrite_as_the_images(make_appliance):
    # The boot loader's line still marked at the release (its copy kept until
    # the run ends well) leaves with the images' lines: the mark goes whole,
    # in one removal, and no line is left for a later run to put back alone.
    whole = WholeRun(make_appliance)
    app = whole.app

    def loader_line():
        saved = app.read(f"{BACKUP_DIR}/RedBoot.msys")
        line = (f"RedBoot.msys\t{len(saved)}\t{zlib.crc32(saved):08x}\n" if saved is not None
                else "RedBoot.msys\t-\n")
        app.write(MARK, app.read(MARK) + line.encode())

    held, r = whole.run_held(loader_line)
    assert held
    assert r.status == 0, r.log_texts()
    assert app.read(MARK) is None
    assert app.read(POINTER) is None


# ---- the rows picked from one read of the mark --------------------------------------

def mark_reads(trace: list) -> list:
    """The numbers, among the branch's openat calls, of those that read the
    mark of quorb@ckup before its images are back."""
    pid = next(syscall_of(ln)[0] for ln in trace if syscall_of(ln))
    reads, n = [], 0
    for ln in trace:
        if "restored from" in ln or "are not restored" in ln:
            break
        call = syscall_of(ln)
        if call == (pid, "openat"):
            n += 1
            if '".unfinished", O_RDONLY' in ln:
                reads.append(n)
    return reads


def backup_whole(stand) -> bool:
    app = stand.app
    return (mark_names(app) == IMAGES and
            all(app.read(f"{BACKUP_DIR}/{n}") == stand.old.get(n) for n in IMAGES))


def test_failing_read_of_the_mark_never_leaves_a_row_out(stand):
    # Each read of the mark before the old images are back fails once, in
    # turn. The run either puts every saved file back and updates again, or
    # fails with the partition as it found it (or wholly old) and the
    # backup whole: never a partition of old images with the update's
    # checksum file or ramdisk, nor a mark left with some of its lines.
    stand.reset()
    probe = stand.app.work / "reads.trace"
    stand.run(strace=["-s", "256", "-o", str(probe)])
    reads = mark_reads(probe.read_text().splitlines())
    assert reads
    problems = []
    for n in reads:
        stand.reset()
        result, r = stand.run(strace=["-e", f"inject=openat:error=EIO:when={n}"])
        files = stand.app.image_files(EMMC_DEV)
        if result == 0:
            ok = files == stand.new and backup_whole(stand)
        else:
            ok = (files == stand.new and backup_whole(stand)) or (
                files == stand.old and (backup_whole(stand) or stand.app.read(MARK) is None))
        if not ok:
            seen = "old" if files == stand.old else "new" if files == stand.new else "mixed"
            problems.append(f"read {n}: result {result}, mark {mark_names(stand.app)}, "
                            f"partition {seen}")
    assert problems == []


def test_mark_that_lists_only_the_companion_files_is_put_back(stand):
    # Left by a run whose images' lines went but whose checksum file's and
    # ramdisk's did not: those files are still the update's, and go back.
    stand.reset()
    app = stand.app
    lines = [ln for ln in app.read(MARK).decode().splitlines()
             if ln.split("\t")[0] in ("checksum.quor", "rd.bin")]
    app.write(MARK, "".join(ln + "\n" for ln in lines))
    result, r = stand.run()
    assert result == 0, r.log_texts()
    assert r.has_log(r"the boot images are restored from \[/volume1/quorb@ckup\] and verified")
    assert r.has_log(r"Copying file \[/volume1/quorb@ckup/checksum\.quor\] as "
                     r"\[/tmp/bootmnt/checksum\.quor\], result\[0\]")
    assert r.has_log(r"Removing file \[/tmp/bootmnt/rd\.bin\], result\[0\]")
    assert app.image_files(EMMC_DEV) == stand.new
    # The new backup holds the checksum file that went back.
    assert mark_names(app) == IMAGES
    assert app.read(f"{BACKUP_DIR}/checksum.quor") == stand.old["checksum.quor"]


# ---- what stands under a saved name in a directory others could write -------------

@pytest.mark.parametrize("kind", PLANTS)
@pytest.mark.parametrize("name", ["zImage", "rd.bin", ".unfinished.tmp"])
def test_entry_under_a_saved_name_in_a_directory_put_right_is_cleared(stand, name, kind):
    # quorb@ckup made by an older build under a permissive umask, holding no
    # mark, with something of a user's under a name the run writes (a saved
    # image, a companion file, the mark's temp name): the run sets the
    # directory right, clears what stands there through it and saves.
    stand.reset(first_run=False)
    app = stand.app
    app.path(BACKUP_DIR).mkdir()
    os.chmod(app.path(BACKUP_DIR), 0o777)
    left_alone = plant(app, f"{BACKUP_DIR}/{name}", kind)
    result, r = stand.run()
    assert result == 0, r.log_texts()
    assert app.image_files(EMMC_DEV) == stand.new
    assert os.lstat(app.path(BACKUP_DIR)).st_mode & 0o7777 == 0o755
    assert backup_whole(stand)
    left_alone()
