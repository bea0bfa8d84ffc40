"""Backups that prove themselves, on a boot-device appliance (whole update
runs): a damaged boot backup is never written (15, or 21 for the boot
loader's copy); a rerun on another volume finds the backup through the
pointer; erased flash is never saved as the old boot loader; a run that
skips the flash puts the boot loader and the images back first."""

from __future__ import annotations

import shutil

import pytest

from boot_fixtures import (BACKUP_DIR, BOOT_DEV, MARK, NEW, NEW_LOADER, OLD_LOADER,
                           SURROUNDINGS, assert_backup_of_its_own, boot_device_layout,
                           default_checksum_lines, flash_with, from_layout, mark_names,
                           package_checksum, undo_surroundings)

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

    def run(self, *args, sim: dict | None = None, strace: list | None = None):
        keys = dict({"erasesize": "65536"}, **(sim or {}))
        self.app.write("/dev/mtd.sim", "".join(f"{k}={v}\n" for k, v in keys.items()))
        for p in ("/tmp/update.progress", "/var/log/quorupdate.log", TRACE):
            self.app.path(p).unlink(missing_ok=True)
        return self.app.run(*args, record_progress=True, strace=NO_PAUSES + (strace or []))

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


LOADER = "RedBoot.msys"


def without(d: dict, *names) -> dict:
    return {k: v for k, v in d.items() if k not in names}


def mark_lines(mark: bytes, keep) -> bytes:
    """The lines of a mark whose name passes keep(name), in their order."""
    return b"".join(ln for ln in mark.splitlines(keepends=True)
                    if keep(ln.split(b"\t")[0].decode()))


@pytest.mark.parametrize("name", ["zImage", "rd.gz", "checksum.quor", LOADER])
@pytest.mark.parametrize("cut, damage", [
    # Cut right after the boot loader's copy joined the mark (the images
    # new, the loader still old, everything marked), or after the loader's
    # erase (the appliance has no boot loader).
    ("unlock", "flipped"), ("unlock", "halved"), ("unlock", "deleted"),
    ("write", "flipped"), ("write", "deleted")])
def test_damaged_boot_backup_is_never_written(stand, cut, damage, name):
    # Each part goes back on the proof of its own copy: the damaged one is
    # refused (nothing written over it, its saved files and mark lines kept);
    # the other one goes back all the same and is let go.
    stand.cut(cut)
    app = stand.app
    files, loader, mark = app.image_files(BOOT_DEV), app.read("/dev/mtd0"), app.read(MARK)
    assert (set(loader) == {0xFF}) == (cut == "write")
    path = app.path(f"{BACKUP_DIR}/{name}")
    if DAMAGES[damage] is None:
        path.unlink()
    else:
        path.write_bytes(DAMAGES[damage](path.read_bytes()))
    kept, pointer = app.dir_files(BACKUP_DIR), app.read(POINTER)
    r = stand.run("-r", "/volume1", sim={"trace": TRACE})
    assert r.status == (21 if name == LOADER else 15), r.log_texts()
    assert r.has_log(rf"\[/volume1/quorb@ckup/{name}\]")
    assert not r.congratulated()
    now = app.dir_files(BACKUP_DIR)
    if name == LOADER:
        # The loader's copy is refused: the flash is not touched; the images
        # are back as they were before the first run.
        assert stand.written() == set()
        assert app.read("/dev/mtd0") == loader
        assert app.image_files(BOOT_DEV) == stand.old_files
        assert app.read(MARK) == mark_lines(mark, lambda n: n == LOADER)
        assert without(now, ".unfinished") == without(kept, ".unfinished")
    else:
        # The images are refused and stay as the cut left them; the old boot
        # loader is back, verified, and its copy let go.
        assert app.read("/dev/mtd0") == flash_with(OLD_LOADER)
        assert r.has_log(r"the boot loader is restored from \[/volume1/quorb@ckup/RedBoot\.msys\]"
                         r" and verified")
        assert app.image_files(BOOT_DEV) == files
        assert app.read(MARK) == mark_lines(mark, lambda n: n != LOADER)
        assert without(now, ".unfinished") == without(kept, ".unfinished", LOADER)
    assert pointer is not None and app.read(POINTER) == pointer


@pytest.mark.parametrize("surrounding", list(SURROUNDINGS))
def test_every_saved_file_is_writable_by_its_owner_only(stand, surrounding):
    # Cut with everything saved and marked, the boot loader's copy too: under
    # a permissive umask or a default ACL on the volume, no saved file grants
    # anyone else write access (a user could change the old boot images
    # before they go back). The backup then restores as any other.
    app = stand.app
    SURROUNDINGS[surrounding](app)
    try:
        stand.cut("unlock")
        names = [n for n in mark_names(app) if app.path(f"{BACKUP_DIR}/{n}").exists()]
        assert LOADER in names and "zImage" in names
        assert_backup_of_its_own(app, names)
        r = stand.run("-r", "/volume1")
        assert r.status == 0, r.log_texts()
        assert r.has_log(r"the boot loader is restored from \[/volume1/quorb@ckup/RedBoot\.msys\]"
                         r" and verified")
        assert app.read("/dev/mtd0") == flash_with(NEW_LOADER)
        assert app.read(MARK) is None
    finally:
        undo_surroundings(app)


def test_file_that_the_mark_says_was_not_saved_is_not_trusted(stand):
    stand.cut("unlock")
    app = stand.app
    assert "vendor" in mark_names(app)
    app.write(f"{BACKUP_DIR}/vendor", b"planted")
    files, mark = app.image_files(BOOT_DEV), app.read(MARK)
    r = stand.run("-r", "/volume1", sim={"trace": TRACE})
    assert r.status == 15, r.log_texts()
    assert r.has_log(r"holds \[vendor\], which its mark says was not saved")
    # The images stay as they were, and marked; the boot loader's own copy
    # went back and was let go.
    assert app.image_files(BOOT_DEV) == files
    assert app.read(MARK) == mark_lines(mark, lambda n: n != LOADER)
    assert app.read("/dev/mtd0") == flash_with(OLD_LOADER)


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


@pytest.mark.parametrize("cut, status, stays", [
    # The loader erased and every write failing: the unmarked copy is not
    # written back (nothing proves it), but it is the only old boot loader
    # left and stays.
    ("write", 21, True),
    # The old loader still on the flash: the copy is a stray and goes.
    ("unlock", 0, False),
])
def test_unmarked_loader_copy_is_kept_while_the_loader_is_erased(stand, cut, status, stays):
    stand.cut(cut)
    app = stand.app
    app.path(MARK).unlink()
    app.path(POINTER).unlink()
    sim = {"fail.write.mtd0": "1,2,3"} if stays else {}
    r = stand.run("-r", "/volume1", sim=sim)
    assert r.status == status, r.log_texts()
    saved = app.read(f"{BACKUP_DIR}/{LOADER}")
    assert (saved == flash_with(OLD_LOADER)) == stays
    assert (saved is None) == (not stays)
    assert r.has_log(r"keep \[/volume1/quorb@ckup/RedBoot\.msys\]: no mark names it, but "
                     r"/dev/mtd0 is erased") == stays
    assert r.has_log(r"removed \[/volume1/quorb@ckup/RedBoot\.msys\], left by a run that had "
                     r"ended its boot loader step") == (not stays)
    assert not r.has_log(r"found the saved boot loader")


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


def skip_flash_run(stand):
    stand.app.write(f"{UPDATE_DIR}/noflashupdate", "")
    try:
        return stand.run("-r", "/volume1")
    finally:
        stand.app.path(f"{UPDATE_DIR}/noflashupdate").unlink()


# ---- the boot loader's line between its step and the end of the run -----------

def mark_removal(stand) -> int:
    """The number of the unlinkat, in a clean run, that removes the mark of
    quorb@ckup (by its name in the directory held open)."""
    stand.reset()
    out = stand.app.work / "unlink.trace"
    r = stand.run("-r", "/volume1", strace=["-y", "-e", "trace=unlinkat", "-o", str(out)])
    assert r.status == 0, r.log_texts()
    lines = out.read_text().splitlines()
    removal = next(ln for ln in lines if '/quorb@ckup>, ".unfinished"' in ln)
    # strace counts the calls of each process on its own: the updater's.
    updater = removal.split()[0]
    calls = [ln for ln in lines if ln.startswith(f"{updater} ") and " unlinkat(" in ln]
    return calls.index(removal) + 1


def test_release_that_fails_at_the_end_marks_the_boot_loader_again(stand):
    # The boot images' mark cannot be removed at the end of a good run: the
    # run ends with 15 and the mark goes back with the boot loader's line,
    # taken off at the loader's own step, and its copy stays. The next run
    # (one that skips the flash) then puts back the old boot loader with the
    # old images, never the old images under the new boot loader.
    k = mark_removal(stand)
    stand.reset()
    app = stand.app
    r = stand.run("-r", "/volume1", strace=["-e", f"inject=unlinkat:error=EIO:when={k}"])
    assert r.status == 15, r.log_texts()
    assert r.has_log(r"the mark of its backup cannot be removed")
    assert r.has_log(r"the mark of \[/volume1/quorb@ckup\] is written back")
    assert not r.congratulated()
    assert app.read("/dev/mtd0") == flash_with(NEW_LOADER)
    assert sorted(mark_names(app)) == sorted(["zImage", "rd.gz", "vendor", "checksum.quor",
                                              "rd.bin", LOADER])
    assert app.read(f"{BACKUP_DIR}/{LOADER}") == flash_with(OLD_LOADER)
    assert app.read(POINTER) == f"{BACKUP_DIR}\n".encode()

    r = skip_flash_run(stand)
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"the boot loader is restored from \[/volume1/quorb@ckup/RedBoot\.msys\]"
                     r" and verified")
    assert app.read("/dev/mtd0") == flash_with(OLD_LOADER)
    assert app.image_files(BOOT_DEV) == stand.old_files
    assert app.read(MARK) is None and app.read(POINTER) is None
    assert app.read(f"{BACKUP_DIR}/{LOADER}") is None


def loader_line_sync(stand) -> int:
    """The number of the fsync, in a clean run, of quorb@ckup right after
    the rename that takes the boot loader's line off the mark (the third
    mark written there: the images', the loader's, then without it)."""
    stand.reset()
    out = stand.app.work / "mark.trace"
    r = stand.run("-r", "/volume1", strace=["-e", "trace=fsync,renameat", "-o", str(out)])
    assert r.status == 0, r.log_texts()
    syncs, renames = 0, 0
    for ln in out.read_text().splitlines():
        if "renameat(" in ln and '".unfinished")' in ln:
            renames += 1
        elif "fsync(" in ln:
            syncs += 1
            if renames == 3:
                return syncs
    raise AssertionError(out.read_text())


def test_loader_line_whose_removal_fails_at_the_sync_stays_marked(stand):
    # The new mark stands, but the sync of its directory fails: the step
    # reports that the mark cannot be cleared, and the mark still holds the
    # boot loader's line beside the images', with the copy kept. The next
    # run puts back both parts and updates them again.
    k = loader_line_sync(stand)
    stand.reset()
    app = stand.app
    r = stand.run("-r", "/volume1", strace=["-e", f"inject=fsync:error=EIO:when={k}"])
    assert r.status == 15, r.log_texts()
    assert LOADER in mark_names(app), app.read(MARK)
    assert r.has_log(r"fail to clear the mark of \[/volume1/quorb@ckup\]")
    assert r.has_log(r"the mark of the backup \[/volume1/quorb@ckup\] is written back as it was")
    assert not r.congratulated()
    assert app.read("/dev/mtd0") == flash_with(NEW_LOADER)
    assert app.read(f"{BACKUP_DIR}/{LOADER}") == flash_with(OLD_LOADER)

    r = stand.run("-r", "/volume1")
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"the boot loader is restored from \[/volume1/quorb@ckup/RedBoot\.msys\]"
                     r" and verified")
    assert r.has_log(r"the boot images are restored from \[/volume1/quorb@ckup\] and verified")
    assert app.read("/dev/mtd0") == flash_with(NEW_LOADER)
    assert app.read(MARK) is None and app.read(POINTER) is None
    assert app.read(f"{BACKUP_DIR}/{LOADER}") is None
