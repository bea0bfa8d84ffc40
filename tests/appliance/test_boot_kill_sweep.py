"""The boot-image branches killed between any two of their operations (a
power cut), then run again: the boot-device branch (images, then the boot
loader) and the eMMC branch. The kill points are every fsync the branch
makes (each one ends a step that a power cut could stop before: a saved
image, a mark, a file written under its temp name, a rename) and every
operation of the flash stand-in. After the second run the partition and the
boot loader are either wholly new, with nothing left over, or the run failed
with the first run's backup still whole.

The branches run under strace, which delivers the kill and lets the pauses
of the branch (five seconds before a verification, one second between polls
of the kernel command line) return at once."""

from __future__ import annotations

import re
import shutil
from pathlib import Path

import pytest

from boot_fixtures import (BACKUP_DIR, BOOT_DEV, DRIVER, EMMC_DEV, ERASE_SIZE, MARK, NEW,
                           NEW_LOADER, OLD, OLD_LOADER, boot_device_layout, build,
                           default_checksum_lines, flash_with, mark_names, package_checksum,
                           partition_image)

NO_PAUSES = ["-e", "inject=clock_nanosleep,nanosleep:retval=0"]
TRACE = "/dev/mtd.trace"
POINTER = "/etc/quorupdate.unfinished"
# What the boot backup of these branches holds: the rows' partition names,
# the partition's checksum file, and the ramdisk's install name.
IMAGES = ("zImage", "rd.gz", "vendor", "checksum.quor", "rd.bin")


class Stand:
    """One appliance for a whole sweep: reset() puts the boot partition, the
    boot loader's flash and the volume back as they were before the first
    run."""

    def __init__(self, make_appliance, mode: str):
        self.mode = mode
        self.dev = BOOT_DEV if mode == "boot" else EMMC_DEV
        package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
        if mode == "boot":
            package["RedBoot.msys"] = NEW_LOADER
        self.app = build(make_appliance, boot_device_layout(package=package,
                                                            emmc=mode == "emmc"))
        self.partition = self.app.block_bytes(self.dev)
        self.old = self.state()

    def reset(self) -> None:
        app = self.app
        app.write_block_bytes(self.dev, self.partition)
        app.write("/dev/mtd0", flash_with(OLD_LOADER))
        shutil.rmtree(app.path(BACKUP_DIR), ignore_errors=True)
        app.path(POINTER).unlink(missing_ok=True)
        self.sim()

    def sim(self, **keys) -> None:
        keys = dict({"erasesize": str(ERASE_SIZE)}, **keys)
        self.app.write("/dev/mtd.sim", "".join(f"{k}={v}\n" for k, v in keys.items()))

    def run(self, strace: list | None = None):
        app = self.app
        for p in ("/tmp/update.progress", TRACE):
            app.path(p).unlink(missing_ok=True)
        return app.run(self.mode, program=DRIVER, strace=NO_PAUSES + (strace or []))

    def state(self) -> dict:
        """The partition's files and the boot loader's flash."""
        return {"files": self.app.image_files(self.dev), "u-boot": self.app.read("/dev/mtd0")}

    def points(self) -> list:
        """A clean run, traced: every fsync of the branch's process and every
        flash operation, in the order they happen."""
        self.reset()
        out = Path(self.app.work) / "fsync.trace"
        self.sim(trace=TRACE)
        r = self.run(["-e", "trace=fsync", "-o", str(out)])
        assert r.status == 0 and "result=0" in r.stdout, r.log_texts()
        calls = [ln for ln in out.read_text().splitlines() if "fsync(" in ln]
        # Only the branch's own process syncs: its count is the kill's count.
        assert len({ln.split()[0] for ln in calls}) == 1, calls
        self.new = self.state()
        ops = (self.app.read(TRACE) or b"").decode().splitlines()
        return ([("fsync", n) for n in range(1, len(calls) + 1)] +
                [(op, n) for n, op in enumerate(ops, 1)])

    def backup_whole(self) -> bool:
        """The first run's backup is still there and marked: every saved file
        as the partition held it, and the boot loader's copy where the mark
        names it."""
        names = mark_names(self.app)
        if not set(IMAGES) <= set(names):
            return False
        old = self.old["files"]
        for name in IMAGES:
            if self.app.read(f"{BACKUP_DIR}/{name}") != old.get(name):
                return False
        return ("RedBoot.msys" not in names or
                self.app.read(f"{BACKUP_DIR}/RedBoot.msys") == self.old["u-boot"])


def kill(stand: Stand, point) -> object:
    """The first run, killed at the point."""
    what, n = point
    stand.reset()
    if what == "fsync":
        return stand.run(["-e", f"inject=fsync:signal=SIGKILL:when={n}"])
    stand.sim(kill=str(n))
    return stand.run()


def diff(got: dict, want: dict) -> list:
    out = []
    for name in sorted(set(got["files"]) | set(want["files"])):
        if got["files"].get(name) != want["files"].get(name):
            out.append(f"{name} differs")
    if got["u-boot"] != want["u-boot"]:
        out.append("u-boot differs")
    return out


def judge(stand: Stand, r, what: str) -> list:
    got = stand.state()
    m = re.search(r"result=(-?\d+)", r.stdout)
    if m and m.group(1) == "0":
        problems = [f"{what}: {d}" for d in diff(got, stand.new)]
        # The old boot loader's copy stays only marked with the images, until
        # the run that ends well lets them all go (beyond the branch).
        names = mark_names(stand.app)
        copy = stand.app.read(f"{BACKUP_DIR}/RedBoot.msys")
        if copy is not None and "RedBoot.msys" not in names:
            problems.append(f"{what}: the boot loader's copy is left behind")
        if "RedBoot.msys" in names and not set(IMAGES) <= set(names):
            problems.append(f"{what}: the boot loader is marked without the images")
        return problems
    if diff(got, stand.old) == [] or stand.backup_whole():
        return [f"{what}: the second run failed ({r.stdout.strip()})"]
    return [f"{what}: failed with {diff(got, stand.old)} and the backup lost"]


@pytest.fixture(scope="module")
def stands(make_module_appliance):
    """The stand of a branch and its kill points, made once per module."""
    cache = {}

    def get(mode):
        if mode not in cache:
            s = Stand(make_module_appliance, mode)
            cache[mode] = (s, s.points())
        return cache[mode]
    return get


@pytest.mark.parametrize("mode", ["boot", "emmc"])
def test_kill_at_every_operation_then_run_again(stands, mode):
    stand, points = stands(mode)
    assert len(points) > (20 if mode == "boot" else 10)
    problems = []
    for point in points:
        what = f"kill at {point[0]} #{point[1]}"
        first = kill(stand, point)
        if "result=" in first.stdout:
            problems.append(f"{what}: the first run was not killed")
            continue
        stand.sim()
        r = stand.run()
        problems += judge(stand, r, what)
    assert problems == [], "\n".join(problems)


def test_second_run_that_fails_puts_back_the_first_runs_old_images(stands):
    """Killed at each fsync, then a run whose installation fails: its restore
    gives back what the partition held before the first run, byte for
    byte."""
    stand, points = stands("boot")
    package_sums = stand.app.read("/volume1/upd@te/checksum.quor")
    lines = default_checksum_lines()
    del lines["vendor"]
    try:
        for point in [p for p in points if p[0] == "fsync"]:
            what = f"kill at fsync #{point[1]}"
            kill(stand, point)
            stand.sim()
            stand.app.write("/volume1/upd@te/checksum.quor", package_checksum(lines))
            r = stand.run()
            stand.app.write("/volume1/upd@te/checksum.quor", package_sums)
            assert "result=16" in r.stdout, f"{what}: {r.stdout} {r.log_texts()}"
            got = stand.state()
            assert got["files"] == stand.old["files"], what
            # The boot loader's step of the first run either ended (new) or
            # was put back (old); it is never left erased or half written.
            assert got["u-boot"] in (stand.old["u-boot"], stand.new["u-boot"]), what
            # Restored and verified: the images are let go, the boot loader
            # was never reached.
            assert mark_names(stand.app) == [], what
    finally:
        stand.app.write("/volume1/upd@te/checksum.quor", package_sums)


def test_backup_that_cannot_be_put_back_stops_the_run(make_appliance):
    """A mark that names a required image whose saved copy is gone: nothing
    of the partition is touched, the run ends with 15 and the mark stays."""
    app = build(make_appliance, boot_device_layout(partition=partition_image(
        dict(OLD, zImage=NEW["zImage"]))))
    app.write(f"{BACKUP_DIR}/rd.gz", OLD["rd.gz"])
    app.write(MARK, "zImage\nrd.gz\nvendor\nchecksum.quor\n")
    before = app.image_files(BOOT_DEV)
    r = app.run("boot", program=DRIVER, strace=NO_PAUSES)
    assert "result=15" in r.stdout, r.log_texts()
    assert r.has_log(r"the backup of \[zImage\] is missing from \[/volume1/quorb@ckup\]")
    assert r.has_log(r"fail to restore the boot images of an unfinished update; the backup "
                     r"\[/volume1/quorb@ckup\] is kept")
    assert app.image_files(BOOT_DEV) == before
    assert mark_names(app) == ["zImage", "rd.gz", "vendor", "checksum.quor"]
