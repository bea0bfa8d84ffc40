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
#
# The old boot loader's copy stays marked with the boot images from the
# loader's step until the run lets them all go, in one rewrite of the mark,
# at its good end: a cut or a failure anywhere leaves the whole update
# marked, and the next run puts back the boot loader and the images alike,
# or nothing marked and both new. Never the old images under the new boot
# loader, a set that no package brought.

IMAGES = ["zImage", "rd.gz", "vendor", "checksum.quor", "rd.bin"]
QUORB_MARK = '/quorb@ckup>, ".unfinished"'


def in_quorb(stand) -> list:
    """strace arguments that keep to the calls made through quorb@ckup held
    open (its descriptor, as strace sees it from outside the appliance): the
    updater's own, never those of the programs it starts. A fault counted
    and injected under them hits only the updater's calls there."""
    return ["-P", str(stand.app.path(BACKUP_DIR))]


def traced(stand, calls: str, sim: dict | None = None, strace: list | None = None) -> list:
    """The lines of a run of the stand (reset first), traced with -y for
    the calls named (a comma list) under the arguments strace."""
    stand.reset()
    out = stand.app.work / "calls.trace"
    r = stand.run("-r", "/volume1", sim=sim,
                  strace=["-y", "-e", f"trace={calls}", "-o", str(out)] + (strace or []))
    assert r.status != 1, r.log_texts()
    return out.read_text().splitlines()


def nth_call(lines: list, i: int) -> tuple:
    """The system call of line i of the trace and its number among the calls
    of its own process of that name (strace counts them so)."""
    pid, rest = lines[i].split(None, 1)
    name = rest.split("(")[0]
    return name, sum(1 for ln in lines[:i + 1]
                     if ln.startswith(f"{pid} ") and f" {name}(" in ln)


def mark_removal(lines: list) -> tuple:
    """The call that removes quorb@ckup's mark at the release."""
    return nth_call(lines, next(i for i, ln in enumerate(lines)
                                if " unlinkat(" in ln and QUORB_MARK in ln))


def mark_reads(lines: list, before: int | None = None) -> list:
    """The numbers of the lines that open quorb@ckup's mark to read it
    (before line number `before`, when given)."""
    return [i for i, ln in enumerate(lines) if " openat(" in ln and QUORB_MARK in ln
            and "O_RDONLY" in ln and (before is None or i < before)]


def read_before_release(lines: list) -> tuple:
    """The read of the mark that keeps it before the release (the last read
    before the release's own)."""
    removal = next(i for i, ln in enumerate(lines) if " unlinkat(" in ln and QUORB_MARK in ln)
    return nth_call(lines, mark_reads(lines, removal)[-2])


def release_fails(stand) -> list:
    name, k = mark_removal(traced(stand, "unlinkat", strace=in_quorb(stand)))
    return in_quorb(stand) + ["-e", f"inject={name}:error=EIO:when={k}"]


def read_fails_before_release(stand) -> list:
    name, k = read_before_release(traced(stand, "openat,unlinkat", strace=in_quorb(stand)))
    return in_quorb(stand) + ["-e", f"inject={name}:error=EIO:when={k}"]


def release_and_last_read_fail(stand) -> list:
    # The removal fails; then the read of the mark at the run's end, which
    # decides whether the boot loader's copy goes, fails too.
    fault = release_fails(stand)
    lines = traced(stand, "openat,unlinkat", strace=fault)
    name, k = nth_call(lines, mark_reads(lines)[-1])
    return fault + ["-e", f"inject={name}:error=EIO:when={k}"]


@pytest.mark.parametrize("fault, logs", [
    (release_fails, [r"the mark of \[/volume1/quorb@ckup\] is written back"]),
    (read_fails_before_release, [r"cannot read the mark of the backup \[/volume1/quorb@ckup\]"]),
    (release_and_last_read_fail, [r"the mark of \[/volume1/quorb@ckup\] is written back"]),
], ids=["removal fails", "read before it fails", "removal and the end's read fail"])
def test_release_that_fails_at_the_end_keeps_every_part_marked(stand, fault, logs):
    # The boot images' mark cannot be let go at the end of a good run: the
    # run ends with 15 with the mark as it was, the boot loader's line in
    # it, and the boot loader's copy kept, also when the mark cannot be read
    # at the end. The next run (one that skips the flash) then puts back the
    # old boot loader with the old images, never the old images under the
    # new boot loader.
    strace = fault(stand)
    stand.reset()
    app = stand.app
    r = stand.run("-r", "/volume1", strace=strace)
    assert r.status == 15, r.log_texts()
    assert r.has_log(r"the mark of its backup cannot be removed")
    for log in logs:
        assert r.has_log(log), r.log_texts()
    assert not r.congratulated()
    assert app.read("/dev/mtd0") == flash_with(NEW_LOADER)
    assert sorted(mark_names(app)) == sorted(IMAGES + [LOADER])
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


def test_loader_put_back_whose_line_cannot_be_taken_off_keeps_its_copy(stand):
    # Every write of the new boot loader fails and the old one goes back from
    # its copy; then the copy's line cannot be taken off (the mark cannot be
    # read, twice: for the removal and for the question whether it still
    # lists the copy). What cannot be told never deletes the copy: the step
    # fails with 15 and the copy stays marked with the images, so that the
    # next run puts both back.
    fails = {"fail.write.mtd0": "1,2,3"}
    lines = traced(stand, "openat,unlinkat", sim=fails, strace=in_quorb(stand))
    # The step's removal of the copy, in a run where nothing else fails.
    copy_removal = next(i for i, ln in enumerate(lines) if " unlinkat(" in ln
                        and '/quorb@ckup>, "RedBoot.msys"' in ln and ln.endswith("= 0"))
    name, k = nth_call(lines, mark_reads(lines, copy_removal)[-1])
    stand.reset()
    app = stand.app
    r = stand.run("-r", "/volume1", sim=fails,
                  strace=in_quorb(stand) + ["-e", f"inject={name}:error=EIO:when={k}..{k + 1}"])
    assert r.status == 15, "\n".join(r.log_texts())
    assert r.has_log(r"fail to patch new binaries, rolling back!!")
    assert r.has_log(r"fail to clear the mark of \[/volume1/quorb@ckup\]")
    assert not r.congratulated()
    assert app.read("/dev/mtd0") == flash_with(OLD_LOADER)
    assert sorted(mark_names(app)) == sorted(IMAGES + [LOADER])
    assert app.read(f"{BACKUP_DIR}/{LOADER}") == flash_with(OLD_LOADER)

    r = skip_flash_run(stand)
    assert r.status == 0, r.log_texts()
    assert app.read("/dev/mtd0") == flash_with(OLD_LOADER)
    assert app.image_files(BOOT_DEV) == stand.old_files
    assert app.read(MARK) is None and app.read(f"{BACKUP_DIR}/{LOADER}") is None


def test_cut_anywhere_leaves_the_whole_update_marked_or_none(stand):
    # Killed at each fsync of a run (each ends a step a power cut could stop
    # before) and right before the release removes the mark, then a run that
    # skips the flash: the boot loader and the images are both old or both
    # new, and nothing stays marked.
    lines = traced(stand, "fsync")
    app = stand.app
    new_files = app.image_files(BOOT_DEV)
    syncs = [ln for ln in lines if " fsync(" in ln]
    # Only the updater's own process syncs: its count is the kill's count.
    assert len({ln.split()[0] for ln in syncs}) == 1, syncs
    cuts = {f"fsync #{n}": ["-e", f"inject=fsync:signal=SIGKILL:when={n}"]
            for n in range(1, len(syncs) + 1)}
    name, k = mark_removal(traced(stand, "unlinkat", strace=in_quorb(stand)))
    cuts["the release's removal of the mark"] = in_quorb(stand) + [
        "-e", f"inject={name}:signal=SIGKILL:when={k}"]
    problems = []
    for n, strace in cuts.items():
        stand.reset()
        first = stand.run("-r", "/volume1", strace=strace)
        if first.status == 0:
            problems.append(f"{n}: the run was not killed")
            continue
        names = mark_names(app)
        loader = app.read("/dev/mtd0")
        if loader == flash_with(NEW_LOADER) and LOADER not in names and set(IMAGES) & set(names):
            problems.append(f"{n}: the images are marked, the new boot loader is not")
        r = skip_flash_run(stand)
        got = (app.read("/dev/mtd0"), app.image_files(BOOT_DEV))
        if r.status != 0:
            problems.append(f"{n}: the next run ended with {r.status}")
        elif got not in [(flash_with(OLD_LOADER), stand.old_files),
                         (flash_with(NEW_LOADER), new_files)]:
            problems.append(f"{n}: the boot loader and the images are of different "
                            f"updates ({'new' if got[0] == flash_with(NEW_LOADER) else 'old'} "
                            "boot loader)")
        elif app.read(MARK) is not None:
            problems.append(f"{n}: a mark is left")
    assert problems == [], "\n".join(problems)
