"""Backups that prove themselves, on the RedBoot flash: a run that skips the
flash after a cut still puts the flash back first; a damaged backup is never
written (the run ends with 15, writes nothing and keeps it); a directory
partition that a cut left erased is written back whole; a mark that cannot
be removed at the end makes the run a failure; a boot images' backup on a
system without boot images is kept and fails the run."""

import re
import shutil
import struct
import zlib

import pytest

from appliance import BYTE_ORDER
from flash_rerun import MARK, rerun, traced_small_flash
from test_flash_run import BACKUP_DIR, UPDATE_DIR, flash_state, state_diff

POINTER = "/etc/quorupdate.unfinished"
TRACE = "/dev/mtd.trace"
WRITING = {"erase", "write", "setsize", "setentry", "dirwrite", "unlock"}
SAVED = ["mtd_RedBoot", "mtd_zImage", "mtd_rd.gz", "mtd_vendor", "mtd_RedBoot Config",
         "mtd_FIS Directory"]


@pytest.fixture(scope="module")
def sf():
    s = traced_small_flash()
    yield s
    s.app.destroy()


def point(sf, op: str, dev: str, nth: int = 1) -> int:
    """The kill number of the nth operation op on dev of a clean run."""
    hits = [k for k, (o, d, _) in enumerate(sf.ops, 1) if o == op and d == dev]
    return hits[nth - 1]


def cut(sf, k: int) -> None:
    """The first run, killed before its k-th flash operation, with its
    backup marked."""
    first = sf.run("-r", "/volume1", sim=f"kill={k}\n")
    assert first.status != 0, f"kill={k}: not killed"
    assert sf.app.path(MARK).exists(), f"kill={k}: no mark"
    assert sf.app.read(POINTER) == f"{BACKUP_DIR}\n".encode()


def written(sf) -> set:
    return {line.split()[0] for line in (sf.app.read(TRACE) or b"").decode().splitlines()} & WRITING


# ---- a run that skips the flash after a cut ---------------------------------

@pytest.mark.parametrize("where", [
    ("right after the mark", "setsize", "mtd1", 1),
    ("in zImage's write", "write", "mtd1", 2),
    ("in rd.gz's erase", "erase", "mtd2", 3),
    ("between the erase and the write of the directory block", "dirwrite", "mtd5", 1),
    ("in vendor's write", "write", "mtd3", 1),
], ids=lambda w: w[0])
def test_run_that_skips_the_flash_puts_back_the_cut_flash_first(sf, where):
    _, op, dev, nth = where
    cut(sf, point(sf, op, dev, nth))
    sf.app.write(f"{UPDATE_DIR}/noflashupdate", "")
    try:
        r = rerun(sf, "-r", "/volume1")
    finally:
        sf.app.path(f"{UPDATE_DIR}/noflashupdate").unlink()
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"==== Skip flash update ====")
    assert r.has_log(r"found the backup of an unfinished update in \[/volume1/upd@te/b@ckup\]")
    assert state_diff(flash_state(sf.app), sf.old) == []
    assert sf.app.read(MARK) is None and sf.app.read(POINTER) is None
    assert r.congratulated()
    assert r.progress_sequence[-1] == ("R", 0)


def test_run_that_skips_the_flash_keeps_a_damaged_backup(sf):
    cut(sf, point(sf, "write", "mtd1", 2))
    before = flash_state(sf.app)
    mark = sf.app.read(MARK)
    path = sf.app.path(f"{BACKUP_DIR}/mtd_zImage")
    path.write_bytes(path.read_bytes()[:100])
    kept, pointer = sf.app.dir_files(BACKUP_DIR), sf.app.read(POINTER)
    sf.app.write(f"{UPDATE_DIR}/noflashupdate", "")
    try:
        r = rerun(sf, "-r", "/volume1", sim=f"trace={TRACE}\n")
    finally:
        sf.app.path(f"{UPDATE_DIR}/noflashupdate").unlink()
    assert r.status == 15, r.log_texts()
    assert not r.congratulated()
    assert written(sf) == set()
    assert state_diff(flash_state(sf.app), before) == []
    assert sf.app.read(MARK) == mark
    assert sf.app.dir_files(BACKUP_DIR) == kept
    assert pointer is not None and sf.app.read(POINTER) == pointer


# ---- damaged backups ---------------------------------------------------------

def flip(data: bytes) -> bytes:
    return bytes([data[0] ^ 0x01]) + data[1:]


def overlap(data: bytes) -> bytes:
    """The saved directory with zImage's record grown over rd.gz."""
    out = bytearray(data)
    for off in range(0, len(out), 256):
        if out[off:off + 6] == b"zImage":
            size = struct.unpack_from(BYTE_ORDER + "I", out, off + 24)[0]
            struct.pack_into(BYTE_ORDER + "I", out, off + 24, size + 0x2000)
    return bytes(out)


DAMAGES = {
    "flipped": flip,
    "halved": lambda d: d[:len(d) // 2],
    "deleted": None,
}


@pytest.mark.parametrize("name", SAVED)
@pytest.mark.parametrize("damage", list(DAMAGES))
def test_damaged_backup_is_never_written(sf, name, damage):
    cut(sf, point(sf, "setsize", "mtd1"))
    before = flash_state(sf.app)
    mark = sf.app.read(MARK)
    path = sf.app.path(f"{BACKUP_DIR}/{name}")
    if DAMAGES[damage] is None:
        path.unlink()
    else:
        path.write_bytes(DAMAGES[damage](path.read_bytes()))
    kept, pointer = sf.app.dir_files(BACKUP_DIR), sf.app.read(POINTER)
    r = rerun(sf, "-r", "/volume1", sim=f"trace={TRACE}\n")
    assert r.status == 15, r.log_texts()
    assert r.progress_sequence[-1] == ("P", -15)
    assert r.has_log(rf"\[/volume1/upd@te/b@ckup/{name}\]")
    assert written(sf) == set()
    assert state_diff(flash_state(sf.app), before) == []
    # The backup stays as it was, every saved file and the mark, and so does
    # the pointer to it.
    assert sf.app.read(MARK) == mark
    assert sf.app.dir_files(BACKUP_DIR) == kept
    assert pointer is not None and sf.app.read(POINTER) == pointer


def test_saved_directory_that_fails_the_layout_check_is_never_written(sf):
    # A mark that agrees with a saved directory whose records overlap (made
    # so by a fault before the backup): the layout check refuses it.
    cut(sf, point(sf, "setsize", "mtd1"))
    before = flash_state(sf.app)
    path = sf.app.path(f"{BACKUP_DIR}/mtd_FIS Directory")
    bad = overlap(path.read_bytes())
    path.write_bytes(bad)
    lines = []
    for ln in sf.app.read(MARK).decode().splitlines():
        n = ln.split("\t")[0]
        lines.append(f"{n}\t{len(bad)}\t{zlib.crc32(bad):08x}" if n == "mtd_FIS Directory" else ln)
    sf.app.write(MARK, "\n".join(lines) + "\n")
    kept = sf.app.dir_files(BACKUP_DIR)
    r = rerun(sf, "-r", "/volume1", sim=f"trace={TRACE}\n")
    assert r.status == 15, r.log_texts()
    assert r.has_log(r"saved flash image directory: \[(zImage|rd\.gz)\] .* overlaps")
    assert written(sf) == set()
    assert state_diff(flash_state(sf.app), before) == []
    assert sf.app.dir_files(BACKUP_DIR) == kept


def test_mark_of_an_earlier_build_is_still_restored(sf):
    # Bare names: the files are taken as they are, and still checked against
    # the saved directory.
    cut(sf, point(sf, "write", "mtd1", 2))
    sf.app.write(MARK, "".join(n + "\n" for n in SAVED))
    r = rerun(sf, "-r", "/volume1")
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"records no sizes or checksums")
    assert state_diff(flash_state(sf.app), sf.new) == []
    assert sf.app.read(MARK) is None


# ---- the directory partition --------------------------------------------------

@pytest.mark.parametrize("how", ["cut between its erase and write", "erased by hand"])
def test_erased_directory_partition_is_written_back_whole(sf, how):
    if how == "erased by hand":
        cut(sf, point(sf, "write", "mtd2", 1))
        sf.app.write("/dev/mtd5", b"\xff" * len(sf.app.read("/dev/mtd5")))
    else:
        cut(sf, point(sf, "dirwrite", "mtd5", 2))
        assert set(sf.app.read("/dev/mtd5")) == {0xFF}
    r = rerun(sf, "-r", "/volume1")
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"flash image directory cannot be read or fails its check")
    assert r.has_log(r"writing the flash image directory back whole")
    assert state_diff(flash_state(sf.app), sf.new) == []
    assert sf.app.read(MARK) is None


def test_rollback_writes_back_a_directory_left_erased_by_a_fault(sf):
    # vendor's record: the directory block is erased, its write fails; the
    # rollback puts every partition back and the directory whole.
    r = sf.run("-r", "/volume1", sim="fail.dirwrite.mtd5=3\n")
    assert r.status == 20, r.log_texts()
    assert not r.has_log(r"UPDTRollBack\(\) fail")
    assert state_diff(flash_state(sf.app), sf.old) == []
    assert not sf.app.path(BACKUP_DIR).exists()


# ---- the end of a run --------------------------------------------------------

def test_mark_that_cannot_be_removed_at_the_end_is_a_failure(sf):
    # Which unlink of a clean run removes the mark at its end...
    # (by its path, or by its name in the directory held open).
    out = sf.app.work / "unlink.trace"
    r = sf.run("-r", "/volume1", strace=["-e", "trace=unlink,unlinkat", "-o", str(out)])
    assert r.status == 0, r.log_texts()
    # strace counts the calls of each process on its own: the updater's.
    lines = out.read_text().splitlines()
    updater = next(ln.split()[0] for ln in lines if "b@ckup/.unfinished" in ln
                   or '".unfinished"' in ln)
    call, when = None, 0
    for call_name in ("unlink", "unlinkat"):
        calls = [ln for ln in lines if ln.startswith(f"{updater} ") and f" {call_name}(" in ln]
        marks = [i for i, ln in enumerate(calls, 1)
                 if 'b@ckup/.unfinished"' in ln or (call_name == "unlinkat"
                                                    and '".unfinished"' in ln)]
        if marks:
            call, when = call_name, marks[-1]
    assert call, lines
    # ...fails with EIO: the update is not reported done, and the mark stays
    # with the pointer to it.
    r = sf.run("-r", "/volume1", strace=["-e", f"inject={call}:error=EIO:when={when}"])
    assert r.status == 15, r.log_texts()
    assert r.has_log(r"the mark of its backup cannot be removed")
    assert not r.has_log(r"Congratulations")
    assert r.progress_sequence[-1] == ("R", -15)
    assert sf.app.path(MARK).exists()
    assert sf.app.read(POINTER) == f"{BACKUP_DIR}\n".encode()


# ---- a boot images' backup on a system without boot images --------------------

def plant_boot_backup(app, dirpath: str) -> dict:
    """A marked quorb@ckup as a boot-device run leaves it after a cut (the
    images, the boot loader's copy and checksum.quor, with sizes and
    checksums); its files by name."""
    files = {"zImage": b"old kernel " * 300, "rd.gz": b"old ramdisk " * 500,
             "checksum.quor": b"checksums\n", "RedBoot.msys": b"\x27old loader" * 64}
    for name, data in files.items():
        app.write(f"{dirpath}/{name}", data)
    mark = "".join(f"{n}\t{len(d)}\t{zlib.crc32(d):08x}\n" for n, d in files.items())
    app.write(f"{dirpath}/.unfinished", mark + "vendor\t-\n")
    return {p.name: p.read_bytes() for p in app.path(dirpath).iterdir()}


FOREIGN_CASES = {
    # where the backup lies, how the run finds it, extra run options, the
    # stage the run ends in
    "plain run": ("/volume1/quorb@ckup", False, False, "P"),
    "noflashupdate": ("/volume1/quorb@ckup", False, True, "A"),
    "named by the pointer": ("/volume2/quorb@ckup", True, False, "P"),
    "pointer and noflashupdate": ("/volume2/quorb@ckup", True, True, "A"),
}


@pytest.mark.parametrize("after_cut", [False, True], ids=["clean flash", "after a cut"])
@pytest.mark.parametrize("case", list(FOREIGN_CASES))
def test_boot_backup_on_a_system_without_boot_images_is_kept_and_fails_the_run(
        sf, case, after_cut):
    # A RedBoot-only system never saves boot images: a marked quorb@ckup here
    # can be neither put back nor checked. The run writes nothing, lets no name
    # of it go, says so once with its path and ends with 15; a cut-off flash
    # update's own backup stays marked for the run after.
    where, pointed, noflash, stage = FOREIGN_CASES[case]
    app = sf.app
    if after_cut:
        cut(sf, point(sf, "write", "mtd1", 2))
    else:
        for path, data in sf.fl.files().items():
            app.write(path, data)
        for name, data in sf.images.items():
            app.write(f"{UPDATE_DIR}/{name}", data)
        shutil.rmtree(app.path(BACKUP_DIR), ignore_errors=True)
    shutil.rmtree(app.path("/volume2"), ignore_errors=True)
    shutil.rmtree(app.path("/volume1/quorb@ckup"), ignore_errors=True)
    saved = plant_boot_backup(app, where)
    pointer = (f"{BACKUP_DIR}\n" if after_cut else "") + (f"{where}\n" if pointed else "")
    app.path(POINTER).unlink(missing_ok=True)
    if pointer:
        app.write(POINTER, pointer)
    before, flash_mark = flash_state(app), app.read(MARK)
    if noflash:
        app.write(f"{UPDATE_DIR}/noflashupdate", "")
    app.path(TRACE).unlink(missing_ok=True)
    try:
        r = rerun(sf, "-r", "/volume1", sim=f"trace={TRACE}\n")
    finally:
        app.path(f"{UPDATE_DIR}/noflashupdate").unlink(missing_ok=True)
        files = {p.name: p.read_bytes() for p in app.path(where).iterdir()}
        shutil.rmtree(app.path("/volume2"), ignore_errors=True)
        shutil.rmtree(app.path("/volume1/quorb@ckup"), ignore_errors=True)
    assert r.status == 15, r.log_texts()
    assert r.progress_sequence[-1] == (stage, -15)
    said = [t for t in r.log_texts()
            if re.search(rf"\[{re.escape(where)}\] holds the boot images' backup of an "
                         r"unfinished update, but this system has no boot device", t)]
    assert len(said) == 1, r.log_texts()
    assert not r.has_log(r"Congratulations")
    assert written(sf) == set()
    assert state_diff(flash_state(app), before) == []
    assert files == saved
    assert app.read(POINTER) == (pointer.encode() or None)
    assert app.read(MARK) == flash_mark


# ---- pointer lines the run cannot see -----------------------------------------

AWAY_DIR = "/volume2/upd@te/b@ckup"

RUNS = {
    # run options, whether the package leaves the flash alone, the stage the
    # refusal ends in
    "plain run": (("-r", "/volume1"), False, "P"),
    "noflashupdate": (("-r", "/volume1"), True, "A"),
    "group update": (("-g",), False, "P"),
}


def run_with(sf, args, noflash, sim=""):
    if noflash:
        sf.app.write(f"{UPDATE_DIR}/noflashupdate", "")
    try:
        return rerun(sf, *args, sim=sim)
    finally:
        sf.app.path(f"{UPDATE_DIR}/noflashupdate").unlink(missing_ok=True)


def cut_on_an_away_volume(sf):
    """A cut-off run whose marked backup lies on /volume2 (an update
    directory there), and /volume2 not mounted now; returns the backup's
    files and the pointer."""
    app = sf.app
    cut(sf, point(sf, "write", "mtd1", 2))
    shutil.rmtree(app.path("/volume2"), ignore_errors=True)
    shutil.rmtree(app.path("/volume2.away"), ignore_errors=True)
    app.path("/volume2/upd@te").mkdir(parents=True)
    app.path(BACKUP_DIR).rename(app.path(AWAY_DIR))
    app.write(POINTER, f"{AWAY_DIR}\n")
    kept = app.dir_files(AWAY_DIR)
    app.path("/volume2").rename(app.path("/volume2.away"))
    return kept, app.read(POINTER)


@pytest.mark.parametrize("how", list(RUNS))
def test_backup_on_a_volume_that_is_away_stops_every_run(sf, how):
    # The pointer names a marked backup on a volume that is not mounted: a
    # run that went on would end well over a cut flash, and a later one,
    # with the volume back, would put the old flash back over the update.
    # Every run stops before it writes anything, says why and what to do,
    # and keeps the pointer.
    args, noflash, stage = RUNS[how]
    app = sf.app
    kept, pointer = cut_on_an_away_volume(sf)
    before = flash_state(app)
    try:
        r = run_with(sf, args, noflash, sim=f"trace={TRACE}\n")
        assert r.status == 15, r.log_texts()
        assert r.progress_sequence[-1] == (stage, -15)
        said = [t for t in r.log_texts()
                if re.search(rf"\[{POINTER}\] names \[{re.escape(AWAY_DIR)}\], the backup of an "
                             r"unfinished update, which cannot be reached \(errno = 2\): nothing "
                             r"is written\. Mount its volume again and run the update again, or "
                             rf"remove that line from \[{POINTER}\] once the backup is known to "
                             r"be gone$", t)]
        assert len(said) == 1, r.log_texts()
        assert not r.has_log(r"Congratulations")
        assert written(sf) == set()
        assert state_diff(flash_state(app), before) == []
        assert app.read(POINTER) == pointer
        app.path("/volume2.away").rename(app.path("/volume2"))
        assert app.dir_files(AWAY_DIR) == kept
        if how != "plain run":
            return
        # With the volume mounted again, the next run puts the flash back
        # from that backup, updates and lets the backup go.
        r = rerun(sf, *args)
        assert r.status == 0, r.log_texts()
        assert r.has_log(rf"found the backup of an unfinished update in \[{AWAY_DIR}\]")
        assert state_diff(flash_state(app), sf.new) == []
        assert app.read(POINTER) is None
        assert app.read(f"{AWAY_DIR}/.unfinished") is None
    finally:
        shutil.rmtree(app.path("/volume2"), ignore_errors=True)
        shutil.rmtree(app.path("/volume2.away"), ignore_errors=True)


POINTER_DAMAGES = {
    # what stands at the pointer's name, the text the log gives
    "a directory": (None, rf"\[{POINTER}\] cannot be read \(errno = 22\)"),
    "no path": (b"\x00\x01 garbage\n", rf"\[{POINTER}\] holds the line \[\?\? garbage\], "
                                       r"which is no absolute path"),
    "cut short": (f"{BACKUP_DIR[:-4]}".encode(), rf"\[{POINTER}\] names "
                                                 rf"\[{re.escape(BACKUP_DIR[:-4])}\]"),
}


@pytest.mark.parametrize("damage", list(POINTER_DAMAGES))
@pytest.mark.parametrize("how", ["plain run", "noflashupdate"])
def test_damaged_pointer_stops_the_run(sf, damage, how):
    # The pointer cannot say where the backups of unfinished updates are:
    # the run stops before it writes anything and leaves it as it is.
    args, noflash, stage = RUNS[how]
    app = sf.app
    cut(sf, point(sf, "write", "mtd1", 2))
    data, text = POINTER_DAMAGES[damage]
    app.path(POINTER).unlink()
    if data is None:
        app.path(POINTER).mkdir()
    else:
        app.write(POINTER, data)
    before, mark = flash_state(app), app.read(MARK)
    try:
        r = run_with(sf, args, noflash, sim=f"trace={TRACE}\n")
        assert r.status == 15, r.log_texts()
        assert r.progress_sequence[-1] == (stage, -15)
        assert r.has_log(text), r.log_texts()
        assert written(sf) == set()
        assert state_diff(flash_state(app), before) == []
        assert app.read(MARK) == mark
        assert app.read(POINTER) == data
    finally:
        if app.path(POINTER).is_dir():
            app.path(POINTER).rmdir()


@pytest.mark.parametrize("how", list(RUNS))
def test_line_whose_directory_holds_no_mark_is_passed_over(sf, how):
    # The trace of a run cut off between removing its mark and its line: the
    # directory is there without a mark. The run goes on, takes the line off
    # and leaves the directory as it is.
    args, noflash, _ = RUNS[how]
    app = sf.app
    for path, data in sf.fl.files().items():
        app.write(path, data)
    stale = "/volume1/other/b@ckup"
    app.write(f"{stale}/mtd_zImage", b"left by a run that ended")
    app.write(POINTER, f"{stale}\n")
    try:
        r = run_with(sf, args, noflash)
        assert r.status == 0, r.log_texts()
        assert r.has_log(rf"took \[{stale}\] off \[{POINTER}\]: it holds no mark")
        assert app.read(POINTER) is None
        assert app.dir_files(stale) == {"mtd_zImage": b"left by a run that ended"}
    finally:
        shutil.rmtree(app.path("/volume1/other"), ignore_errors=True)


def test_line_that_cannot_be_taken_off_keeps_its_directory(sf):
    # The run ends well, but its line cannot be taken off the pointer: the
    # backup directory then stays (without its mark), so that no line names
    # a directory that is gone, and the next run goes on and cleans up.
    r = sf.run("-r", "/volume1", strace=["-e", "inject=unlink,rename:error=EIO",
                                         "-P", POINTER])
    assert r.status == 0, r.log_texts()
    assert r.congratulated()
    assert state_diff(flash_state(sf.app), sf.new) == []
    assert sf.app.read(MARK) is None
    assert sf.app.read(POINTER) == f"{BACKUP_DIR}\n".encode()
    assert sf.app.path(BACKUP_DIR).is_dir()
    assert r.has_log(rf"cannot take \[{BACKUP_DIR}\] off \[{POINTER}\], errno = 5: the "
                     r"directory is kept")
    sf.app.write(f"{UPDATE_DIR}/noflashupdate", "")
    try:
        r = rerun(sf, "-r", "/volume1")
    finally:
        sf.app.path(f"{UPDATE_DIR}/noflashupdate").unlink()
    assert r.status == 0, r.log_texts()
    assert sf.app.read(POINTER) is None
    assert not sf.app.path(BACKUP_DIR).exists()
