"""Backups that prove themselves, on a boot-device appliance (whole update
runs): a damaged boot backup is never written (15, or 21 for the boot
loader's copy); a rerun on another volume finds the backup through the
pointer; erased flash is never saved as the old boot loader; a run that
skips the flash puts the boot loader and the images back first."""

from __future__ import annotations

import shutil

import pytest

from boot_fixtures import (BACKUP_DIR, BOOT_DEV, MARK, NEW, NEW_LOADER, OLD_LOADER,
                           boot_device_layout, default_checksum_lines, flash_with,
                           from_layout, mark_names, package_checksum)

NO_PAUSES = ["-e", "inject=clock_nanosleep,nanosleep:retval=0"]
TRACE = "/dev/mtd.trace"
POINTER = "/etc/quorupdate.unfinished"
UPDATE_DIR = "/volume1/upd@te"
WRITING = {"erase", "write", "unlock", "lock"}


class Stand:
    """One boot-device appliance with a new boot loader in its package,
    reset() to the state before the first run."""

    def __init__(self, make_appliance):
        package = dict(NEW, **{"RedBoot.msys": NEW_LOADER,
                               "checksum.quor": package_checksum(default_checksum_lines())})
        lay = boot_device_layout(package=package)
        lay.volumes = {"/volume1": None, "/volume2": None}
        self.app = from_layout(make_appliance, lay)
        self.partition = self.app.block_bytes(BOOT_DEV)
        self.old_files = self.app.image_files(BOOT_DEV)
        self.reset()
        r = self.run("-r", "/volume1", sim={"trace": TRACE})
        assert r.status == 0, r.log_texts()
        self.ops = [tuple(ln.split()) for ln in self.app.read(TRACE).decode().splitlines()]

    def reset(self) -> None:
        app = self.app
        app.write_block_bytes(BOOT_DEV, self.partition)
        app.write("/dev/mtd0", flash_with(OLD_LOADER))
        for vol in ("/volume1", "/volume2"):
            shutil.rmtree(app.path(f"{vol}/quorb@ckup"), ignore_errors=True)
        app.path(POINTER).unlink(missing_ok=True)

    def run(self, *args, sim: dict | None = None):
        keys = dict({"erasesize": "65536"}, **(sim or {}))
        self.app.write("/dev/mtd.sim", "".join(f"{k}={v}\n" for k, v in keys.items()))
        for p in ("/tmp/update.progress", "/var/log/quorupdate.log", TRACE):
            self.app.path(p).unlink(missing_ok=True)
        return self.app.run(*args, record_progress=True, strace=NO_PAUSES)

    def cut(self, op: str, nth: int = 1) -> None:
        """The first run, reset and killed at the nth op on mtd0."""
        self.reset()
        k = [i for i, (o, d, _) in enumerate(self.ops, 1) if o == op and d == "mtd0"][nth - 1]
        r = self.run("-r", "/volume1", sim={"kill": k})
        assert r.status != 0
        assert "RedBoot.msys" in mark_names(self.app)

    def written(self) -> set:
        return {ln.split()[0] for ln in (self.app.read(TRACE) or b"").decode().splitlines()
                } & WRITING


@pytest.fixture(scope="module")
def stand(make_module_appliance):
    return Stand(make_module_appliance)


DAMAGES = {
    "flipped": lambda d: bytes([d[0] ^ 0x01]) + d[1:],
    "halved": lambda d: d[:len(d) // 2],
    "deleted": None,
}


@pytest.mark.parametrize("name, status", [("zImage", 15), ("rd.gz", 15), ("checksum.quor", 15),
                                          ("RedBoot.msys", 21)])
@pytest.mark.parametrize("damage", list(DAMAGES))
def test_damaged_boot_backup_is_never_written(stand, name, status, damage):
    # Cut right after the boot loader's copy joined the mark: the images are
    # new, the loader still old, everything marked.
    stand.cut("unlock")
    app = stand.app
    files, loader, mark = app.image_files(BOOT_DEV), app.read("/dev/mtd0"), app.read(MARK)
    path = app.path(f"{BACKUP_DIR}/{name}")
    if DAMAGES[damage] is None:
        path.unlink()
    else:
        path.write_bytes(DAMAGES[damage](path.read_bytes()))
    kept, pointer = app.dir_files(BACKUP_DIR), app.read(POINTER)
    r = stand.run("-r", "/volume1", sim={"trace": TRACE})
    assert r.status == status, r.log_texts()
    assert r.has_log(rf"\[/volume1/quorb@ckup/{name}\]")
    assert not r.congratulated()
    assert stand.written() == set()
    assert app.image_files(BOOT_DEV) == files
    assert app.read("/dev/mtd0") == loader
    # Every saved file, the mark and the pointer stay as they were.
    assert app.read(MARK) == mark
    assert app.dir_files(BACKUP_DIR) == kept
    assert pointer is not None and app.read(POINTER) == pointer


def test_file_that_the_mark_says_was_not_saved_is_not_trusted(stand):
    stand.cut("unlock")
    app = stand.app
    assert "vendor" in mark_names(app)
    app.write(f"{BACKUP_DIR}/vendor", b"planted")
    files, mark = app.image_files(BOOT_DEV), app.read(MARK)
    r = stand.run("-r", "/volume1", sim={"trace": TRACE})
    assert r.status == 15, r.log_texts()
    assert r.has_log(r"holds \[vendor\], which its mark says was not saved")
    assert stand.written() == set()
    assert app.image_files(BOOT_DEV) == files and app.read(MARK) == mark


def test_rerun_on_another_volume_with_failing_writes_restores_the_old_loader(stand):
    # Cut after the loader's erase; the next run is given another volume. It
    # finds the first run's backup through the pointer and puts the loader
    # back (16 writes), then its own three attempts fail and its own copy of
    # the old loader goes back: the old loader stays, nothing is marked.
    stand.cut("write")
    assert set(stand.app.read("/dev/mtd0")) == {0xFF}
    r = stand.run("-r", "/volume2", sim={"fail.write.mtd0": "17,18,19"})
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"found the saved boot loader of an unfinished update in "
                     r"\[/volume1/quorb@ckup\]")
    assert r.has_log(r"fail to patch new binaries, rolling back!!")
    assert stand.app.read("/dev/mtd0") == flash_with(OLD_LOADER)
    for vol in ("/volume1", "/volume2"):
        assert stand.app.read(f"{vol}/quorb@ckup/.unfinished") is None, vol
    assert stand.app.read(POINTER) is None


def test_erased_flash_is_never_saved_as_the_old_loader(stand):
    # The same cut, with the mark and the pointer lost: the loader is erased
    # and nothing tells what it held. It is not saved as "the old loader",
    # and when every write fails the run fails.
    stand.cut("write")
    stand.app.path(MARK).unlink()
    stand.app.path(POINTER).unlink()
    stand.app.path(f"{BACKUP_DIR}/RedBoot.msys").unlink()
    r = stand.run("-r", "/volume1", sim={"fail.write.mtd0": "1,2,3"})
    assert r.status == 21, r.log_texts()
    assert r.has_log(r"/dev/mtd0 holds no boot loader \(erased flash\)")
    assert not r.congratulated()
    assert stand.app.read(f"{BACKUP_DIR}/RedBoot.msys") is None
    assert "RedBoot.msys" not in mark_names(stand.app)


@pytest.mark.parametrize("op", ["unlock", "write"])
def test_run_that_skips_the_flash_puts_back_loader_and_images(stand, op):
    stand.cut(op)
    stand.app.write(f"{UPDATE_DIR}/noflashupdate", "")
    try:
        r = stand.run("-r", "/volume1")
    finally:
        stand.app.path(f"{UPDATE_DIR}/noflashupdate").unlink()
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"==== Skip flash update ====")
    assert stand.app.read("/dev/mtd0") == flash_with(OLD_LOADER)
    assert stand.app.image_files(BOOT_DEV) == stand.old_files
    assert stand.app.read(MARK) is None and stand.app.read(POINTER) is None
    assert r.congratulated()
