"""A flash backup (b@ckup) that this system did not make, or whose saved
files are not plain files. A marked backup is written into the flash, boot
loader included, and its mark only proves sums that anyone can compute: a
b@ckup that is a link, another user's, or writable by others is refused, and
so is a saved file that is a FIFO, a link or larger than where it goes back.
A refused backup ends the run as a damaged one does: 15, nothing written,
the backup, its mark and the pointer kept, the path and the reason logged.
The run never blocks on what stands under a saved name. A b@ckup of the
system's own still restores, an update directory of another user still
updates, and the b@ckup a run makes lets no one else write it."""

import os
import re
import shutil
import struct
import zlib

import pytest

from flash_rerun import MARK, rerun, traced_small_flash
from test_backup_proof import POINTER, SAVED, TRACE, cut, point, written
from test_flash_run import BACKUP_DIR, UPDATE_DIR, flash_state, state_diff
from planted import run_held_once

ELSEWHERE = "/volume1/elsewhere"
OTHER_BACKUP = "/volume2/upd@te/b@ckup"
FOREIGN_UID = 1000
# Well beyond a run's time under load; a run blocked on a FIFO never ends by
# itself, and the harness kills it at this limit, failing the test.
LIMIT = float(os.environ.get("PLANTED_LIMIT", 240))


@pytest.fixture(scope="module")
def sf():
    s = traced_small_flash()
    yield s
    s.app.destroy()


def remove(app, p: str) -> None:
    path = app.path(p)
    if path.is_symlink() or path.is_file() or (path.exists() and not path.is_dir()):
        path.unlink()
    elif path.is_dir():
        shutil.rmtree(path)


@pytest.fixture
def app(sf):
    """The module's appliance; whatever a test planted is cleared after it."""
    yield sf.app
    a = sf.app
    a.setup_commands, a.teardown_commands = [], []
    for p in (BACKUP_DIR, ELSEWHERE, "/volume2", "/tmp/planted-once"):
        remove(a, p)
    os.chown(a.path(UPDATE_DIR), 0, 0)
    os.chmod(a.path(UPDATE_DIR), 0o755)
    # The real rm back, also when a run killed at its limit skipped the
    # teardown that puts it back (the /usr overlay outlives the run).
    upper = a.work / "usr-upper" / "bin"
    if (upper / "rm.real").exists():
        os.replace(upper / "rm.real", upper / "rm")


def cut_after_mark(sf) -> None:
    """A first run killed right after its backup is marked: the flash is
    still the old one."""
    cut(sf, point(sf, "setsize", "mtd1"))


def resum(app, dirpath: str, name: str) -> None:
    """The mark line of name made to fit the file as it now is."""
    data = app.read(f"{dirpath}/{name}")
    lines = []
    for ln in app.read(f"{dirpath}/.unfinished").decode().splitlines():
        if ln.split("\t")[0] == name:
            ln = f"{name}\t{len(data)}\t{zlib.crc32(data):08x}"
        lines.append(ln)
    app.write(f"{dirpath}/.unfinished", "\n".join(lines) + "\n")


def unlist(app, dirpath: str, name: str) -> None:
    lines = [ln for ln in app.read(f"{dirpath}/.unfinished").decode().splitlines()
             if ln.split("\t")[0] != name]
    app.write(f"{dirpath}/.unfinished", "\n".join(lines) + "\n")


def chown_tree(path, uid: int) -> None:
    os.chown(path, uid, uid)
    for e in path.iterdir():
        os.chown(e, uid, uid, follow_symlinks=False)


def forge_boot_loader(app, dirpath: str) -> None:
    """A forged saved boot loader whose line of the mark fits it."""
    old = app.read(f"{dirpath}/mtd_RedBoot")
    app.write(f"{dirpath}/mtd_RedBoot", (b"\x27forged loader" * len(old))[:len(old)])
    resum(app, dirpath, "mtd_RedBoot")


def assert_refused(sf, r, where: str, why: str, before: dict, kept: dict, mark: bytes,
                   pointer: bytes) -> None:
    app = sf.app
    assert r.status == 15, r.log_texts()
    assert r.progress_sequence[-1] == ("P", -15)
    assert r.has_log(why), r.log_texts()
    assert r.has_log(rf"the backup of an unfinished update in \[{re.escape(where)}\] is "
                     r"damaged: nothing is written, the backup is kept"), r.log_texts()
    assert not r.congratulated()
    assert written(sf) == set()
    assert state_diff(flash_state(app), before) == []
    assert app.dir_files(where) == kept
    assert app.read(f"{where}/.unfinished") == mark
    assert app.read(POINTER) == pointer


# ---- saved files that are not plain files ---------------------------------------

def fifo_at_directory(app):
    os.unlink(app.path(f"{BACKUP_DIR}/mtd_FIS Directory"))
    os.mkfifo(app.path(f"{BACKUP_DIR}/mtd_FIS Directory"))


def unlisted_fifo_at_directory(app):
    # The mark's check passes: only the open of the saved directory itself
    # can refuse the FIFO.
    fifo_at_directory(app)
    unlist(app, BACKUP_DIR, "mtd_FIS Directory")


def link_at_directory(app):
    app.path(ELSEWHERE).mkdir()
    os.mkfifo(app.path(f"{ELSEWHERE}/fifo"))
    os.unlink(app.path(f"{BACKUP_DIR}/mtd_FIS Directory"))
    os.symlink(f"{ELSEWHERE}/fifo", app.path(f"{BACKUP_DIR}/mtd_FIS Directory"))


def fifo_at_image(app):
    os.unlink(app.path(f"{BACKUP_DIR}/mtd_zImage"))
    os.mkfifo(app.path(f"{BACKUP_DIR}/mtd_zImage"))


def link_at_image(app):
    # A link to a copy that matches the mark: followed, it would pass.
    app.write(f"{ELSEWHERE}/zImage", app.read(f"{BACKUP_DIR}/mtd_zImage"))
    os.unlink(app.path(f"{BACKUP_DIR}/mtd_zImage"))
    os.symlink(f"{ELSEWHERE}/zImage", app.path(f"{BACKUP_DIR}/mtd_zImage"))


def oversized_directory(app):
    # Records without an end record, 64 MiB of them (sparse), with a mark
    # that fits: refused by its size before a record is read.
    path = app.path(f"{BACKUP_DIR}/mtd_FIS Directory")
    with open(path, "r+b") as f:
        f.write(b"\0" * 256)
        f.truncate(64 << 20)
    resum(app, BACKUP_DIR, "mtd_FIS Directory")


def oversized_image(app):
    path = app.path(f"{BACKUP_DIR}/mtd_zImage")
    with open(path, "ab") as f:
        f.write(b"\xa5" * 0x2000)
    resum(app, BACKUP_DIR, "mtd_zImage")


SAVED_DIR = re.escape(f"[{BACKUP_DIR}/mtd_FIS Directory]")
SAVED_IMAGE = re.escape(f"[{BACKUP_DIR}/mtd_zImage]")


@pytest.mark.parametrize("plant, why", [
    pytest.param(fifo_at_directory, SAVED_DIR + " cannot be read",
                 id="FIFO at mtd_FIS Directory"),
    pytest.param(unlisted_fifo_at_directory, SAVED_DIR + " is not a regular file",
                 id="FIFO at mtd_FIS Directory, not listed by the mark"),
    pytest.param(link_at_directory, SAVED_DIR + " cannot be read",
                 id="link at mtd_FIS Directory to a FIFO"),
    pytest.param(fifo_at_image, SAVED_IMAGE + " cannot be read", id="FIFO at mtd_zImage"),
    pytest.param(link_at_image, SAVED_IMAGE + " cannot be read",
                 id="link at mtd_zImage to a matching copy"),
    pytest.param(oversized_directory, SAVED_DIR + r" has 67108864 bytes, more than the 8192 "
                 "bytes of the flash it goes back to", id="oversized mtd_FIS Directory"),
    pytest.param(oversized_image, SAVED_IMAGE + r" has \d+ bytes",
                 id="oversized mtd_zImage"),
])
def test_saved_file_that_is_not_a_plain_file_is_refused(sf, app, plant, why):
    cut_after_mark(sf)
    plant(app)
    before, mark, pointer = flash_state(app), app.read(MARK), app.read(POINTER)
    kept, elsewhere = app.dir_files(BACKUP_DIR), app.dir_files(ELSEWHERE)
    r = rerun(sf, "-r", "/volume1", sim=f"trace={TRACE}\n", timeout=LIMIT)
    assert_refused(sf, r, BACKUP_DIR, why, before, kept, mark, pointer)
    assert app.dir_files(ELSEWHERE) == elsewhere


# ---- a b@ckup that is not the system's own ----------------------------------------

def foreign_owner(app):
    chown_tree(app.path(BACKUP_DIR), FOREIGN_UID)
    os.chmod(app.path(BACKUP_DIR), 0o755)
    return BACKUP_DIR


def group_writable(app):
    os.chmod(app.path(BACKUP_DIR), 0o775)
    return BACKUP_DIR


def world_writable(app):
    os.chmod(app.path(BACKUP_DIR), 0o1777)
    return BACKUP_DIR


def link_to_own_directory(app):
    # The directory it leads to is root's and 0755: only the link is wrong.
    shutil.move(app.path(BACKUP_DIR), app.path(ELSEWHERE))
    os.chmod(app.path(ELSEWHERE), 0o755)
    os.symlink(ELSEWHERE, app.path(BACKUP_DIR))
    return BACKUP_DIR


def pointed_foreign_backup(app):
    # The pointer names a b@ckup of another user in another update
    # directory.
    app.path(OTHER_BACKUP).parent.mkdir(parents=True)
    shutil.move(app.path(BACKUP_DIR), app.path(OTHER_BACKUP))
    chown_tree(app.path(OTHER_BACKUP), FOREIGN_UID)
    app.write(POINTER, f"{OTHER_BACKUP}\n")
    return OTHER_BACKUP


@pytest.mark.parametrize("plant, why", [
    pytest.param(foreign_owner, rf"it belongs to another user \(uid {FOREIGN_UID}\)",
                 id="b@ckup of another user"),
    pytest.param(group_writable, r"others than its owner may write it \(mode 0775\)",
                 id="b@ckup its group may write"),
    pytest.param(world_writable, r"others than its owner may write it \(mode 1777\)",
                 id="b@ckup anyone may write"),
    pytest.param(link_to_own_directory, r"it is a symbolic link",
                 id="b@ckup a link to a directory of the system's own"),
    pytest.param(pointed_foreign_backup, rf"it belongs to another user \(uid {FOREIGN_UID}\)",
                 id="pointer names a b@ckup of another user"),
])
def test_forged_backup_that_is_not_the_systems_own_is_refused(sf, app, plant, why):
    cut_after_mark(sf)
    forge_boot_loader(app, BACKUP_DIR)
    where = plant(app)
    before, mark, pointer = flash_state(app), app.read(f"{where}/.unfinished"), app.read(POINTER)
    kept = app.dir_files(where)
    was_link = app.path(BACKUP_DIR).is_symlink()
    r = rerun(sf, "-r", "/volume1", sim=f"trace={TRACE}\n", timeout=LIMIT)
    assert_refused(sf, r, where, rf"the flash backup \[{re.escape(where)}\] is refused: " + why,
                   before, kept, mark, pointer)
    assert app.path(BACKUP_DIR).is_symlink() == was_link


def test_run_that_skips_the_flash_refuses_a_backup_of_another_user(sf, app):
    # A package that leaves the flash alone still restores a marked backup
    # first: through the same check.
    cut_after_mark(sf)
    forge_boot_loader(app, BACKUP_DIR)
    foreign_owner(app)
    before, mark, pointer = flash_state(app), app.read(MARK), app.read(POINTER)
    kept = app.dir_files(BACKUP_DIR)
    app.write(f"{UPDATE_DIR}/noflashupdate", "")
    try:
        r = rerun(sf, "-r", "/volume1", sim=f"trace={TRACE}\n", timeout=LIMIT)
    finally:
        app.path(f"{UPDATE_DIR}/noflashupdate").unlink()
    assert r.status == 15, r.log_texts()
    assert r.progress_sequence[-1] == ("A", -15)
    assert r.has_log(rf"the flash backup \[{re.escape(BACKUP_DIR)}\] is refused: it belongs to "
                     rf"another user \(uid {FOREIGN_UID}\)"), r.log_texts()
    assert written(sf) == set()
    assert state_diff(flash_state(app), before) == []
    assert app.dir_files(BACKUP_DIR) == kept
    assert app.read(MARK) == mark and app.read(POINTER) == pointer


# ---- the sound layouts ---------------------------------------------------------------

@pytest.mark.parametrize("mode", [0o755, 0o700])
def test_backup_of_the_systems_own_still_restores(sf, app, mode):
    cut(sf, point(sf, "write", "mtd2", 1))
    os.chmod(app.path(BACKUP_DIR), mode)
    r = rerun(sf, "-r", "/volume1", timeout=LIMIT)
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"the flash is restored from \[/volume1/upd@te/b@ckup\] and verified")
    assert state_diff(flash_state(app), sf.new) == []
    assert app.read(MARK) is None and app.read(POINTER) is None


def test_update_directory_of_another_user_updates_with_a_backup_others_cannot_write(sf, app):
    # The update directory is unpacked by another user and anyone may write
    # it; the run's umask lets anyone write what it makes. The b@ckup it
    # makes is still root's and writable by no one else, and restores.
    def before(a):
        os.chown(a.path(UPDATE_DIR), FOREIGN_UID, FOREIGN_UID)
        os.chmod(a.path(UPDATE_DIR), 0o777)
        a.setup_commands.append("umask 000")
    first = sf.run("-r", "/volume1", sim=f"kill={point(sf, 'write', 'mtd2', 1)}\n",
                   before=before)
    assert first.status != 0 and app.path(MARK).exists(), first.log_texts()
    st = os.lstat(app.path(BACKUP_DIR))
    assert (st.st_uid, oct(st.st_mode & 0o7777)) == (0, oct(0o755))
    r = rerun(sf, "-r", "/volume1", timeout=LIMIT)
    assert r.status == 0, r.log_texts()
    assert state_diff(flash_state(app), sf.new) == []
    assert not app.path(BACKUP_DIR).exists()


def acl_granting(uid: int) -> bytes:
    """A POSIX ACL in the kernel's form that lets the user uid write."""
    entries = [(0x01, 7, 0xFFFFFFFF), (0x02, 7, uid), (0x04, 5, 0xFFFFFFFF),
               (0x10, 7, 0xFFFFFFFF), (0x20, 5, 0xFFFFFFFF)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, uid_)
                                           for tag, perm, uid_ in entries)


def has_xattr(path, name: str) -> bool:
    try:
        os.getxattr(path, name, follow_symlinks=False)
        return True
    except OSError:
        return False


def default_acl(a):
    os.setxattr(a.path(UPDATE_DIR), "system.posix_acl_default", acl_granting(FOREIGN_UID))


@pytest.mark.parametrize("layout", [
    pytest.param(default_acl, id="default ACL on the update directory for another user"),
    pytest.param(lambda a: a.setup_commands.append("umask 002"), id="umask 002"),
    pytest.param(lambda a: a.setup_commands.append("umask 000"), id="umask 000"),
])
def test_saved_files_are_writable_by_their_owner_alone(sf, app, layout):
    # What the run's umask or the update directory's default ACL would grant
    # others reaches neither b@ckup nor a saved file; the backup restores.
    first = sf.run("-r", "/volume1", sim=f"kill={point(sf, 'write', 'mtd2', 1)}\n", before=layout)
    try:
        assert first.status != 0 and app.path(MARK).exists(), first.log_texts()
        st = os.lstat(app.path(BACKUP_DIR))
        assert (st.st_uid, oct(st.st_mode & 0o7777)) == (0, oct(0o755))
        assert not has_xattr(app.path(BACKUP_DIR), "system.posix_acl_default")
        saved = sorted(p for p in app.path(BACKUP_DIR).iterdir() if p.name.startswith("mtd_"))
        assert [p.name for p in saved] == sorted(SAVED)
        for p in saved:
            st = os.lstat(p)
            assert st.st_uid == 0 and st.st_mode & 0o022 == 0, (p.name, oct(st.st_mode))
            assert not has_xattr(p, "system.posix_acl_access"), p.name
    finally:
        if has_xattr(app.path(UPDATE_DIR), "system.posix_acl_default"):
            os.removexattr(app.path(UPDATE_DIR), "system.posix_acl_default")
    r = rerun(sf, "-r", "/volume1", timeout=LIMIT)
    assert r.status == 0, r.log_texts()
    assert state_diff(flash_state(app), sf.new) == []


def unmarked_foreign_directory(app):
    app.write(f"{BACKUP_DIR}/keep", b"someone's")
    chown_tree(app.path(BACKUP_DIR), FOREIGN_UID)
    os.chmod(app.path(BACKUP_DIR), 0o777)


def unmarked_link(app):
    app.write(f"{ELSEWHERE}/keep", b"someone's")
    os.symlink(ELSEWHERE, app.path(BACKUP_DIR))


@pytest.mark.parametrize("plant", [unmarked_foreign_directory, unmarked_link],
                         ids=["unmarked b@ckup of another user", "unmarked b@ckup a link"])
def test_unmarked_foreign_backup_is_replaced_by_one_of_the_runs_own(sf, app, plant):
    # What stands under the name without a mark holds nothing to restore: it
    # is removed, and the run saves into a directory it made itself; a
    # directory a link leads to is left as it was.
    first = sf.run("-r", "/volume1", sim=f"kill={point(sf, 'setsize', 'mtd1')}\n", before=plant)
    assert first.status != 0 and app.path(MARK).exists(), first.log_texts()
    st = os.lstat(app.path(BACKUP_DIR))
    assert (st.st_uid, oct(st.st_mode & 0o7777)) == (0, oct(0o755))
    assert "keep" not in app.dir_files(BACKUP_DIR)
    assert app.dir_files(ELSEWHERE) == ({"keep": b"someone's"} if plant is unmarked_link else {})
    r = rerun(sf, "-r", "/volume1", timeout=LIMIT)
    assert r.status == 0, r.log_texts()
    assert state_diff(flash_state(app), sf.new) == []


def stand_in(program: str, body: str):
    """A `before` for sf.run that puts the sh script `body` in front of
    /usr/bin/PROGRAM for the run (the real one stays as
    /usr/bin/PROGRAM.real) and the real one back after it."""
    real = f'"$R/usr/bin/{program}"'

    def before(a):
        a.setup_commands += [f'mv {real} "$R/usr/bin/{program}.real"',
                             f"cat >{real} <<'EOF'\n#!/bin/sh\n{body}EOF",
                             f"chmod 755 {real}"]
        a.teardown_commands += [f'mv "$R/usr/bin/{program}.real" {real}']
    return before


# An rm in front of the real one that, once b@ckup is gone, puts a directory
# of another user that anyone may write under its name, as someone racing the
# run would.
PLANTING_RM = stand_in(
    "rm",
    '/usr/bin/rm.real "$@"; rc=$?\n'
    f'case "$*" in *b@ckup) if [ ! -e /tmp/planted-once ]; then : >/tmp/planted-once; '
    f"mkdir {BACKUP_DIR}; chown {FOREIGN_UID}:{FOREIGN_UID} {BACKUP_DIR}; "
    f"chmod 777 {BACKUP_DIR}; fi ;; esac\n"
    "exit $rc\n")


def test_directory_planted_between_removal_and_making_never_receives_the_flash(sf, app):
    r = sf.run("-r", "/volume1", sim=f"trace={TRACE}\n", before=PLANTING_RM)
    assert app.path("/tmp/planted-once").exists()
    assert r.status == 15, r.log_texts()
    assert r.progress_sequence[-1] == ("P", -15)
    assert r.has_log(rf"fail to create \[{re.escape(BACKUP_DIR)}\], errno = 17")
    assert written(sf) == set()
    assert state_diff(flash_state(app), sf.old) == []
    assert app.dir_files(BACKUP_DIR) == {}
    assert os.lstat(app.path(BACKUP_DIR)).st_uid == FOREIGN_UID
    assert app.read(POINTER) is None


# ---- a b@ckup exchanged after its check ------------------------------------------------
#
# The owner of an update directory may rename what stands in it at any moment.
# The run is held (strace stops it with SIGSTOP) at one of three moments of
# the restore, the user's directory takes the place of root's marked b@ckup,
# and the run goes on: what the check saw must be what is read and written.
# The forged boot loader has the size and the CRC-32 of the saved one, so the
# mark cannot tell them apart.

USER_UPDATE_DIR = "/volume2/upd@te"
USER_BACKUP = f"{USER_UPDATE_DIR}/b@ckup"
FORGED = f"{USER_UPDATE_DIR}/forged"
SET_ASIDE = f"{USER_UPDATE_DIR}/set-aside"


def _crc_table() -> list:
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()
CRC_INDEX = {t >> 24: i for i, t in enumerate(CRC_TABLE)}


def with_crc(data: bytes, crc: int) -> bytes:
    """data with its last four bytes chosen so that its CRC-32 is crc."""
    want, idx = crc ^ 0xFFFFFFFF, []
    for _ in range(4):
        i = CRC_INDEX[want >> 24]
        idx.insert(0, i)
        want = ((want ^ CRC_TABLE[i]) << 8) & 0xFFFFFFFF
    reg, tail = zlib.crc32(data[:-4]) ^ 0xFFFFFFFF, bytearray()
    for i in idx:
        tail.append((reg ^ i) & 0xFF)
        reg = (reg >> 8) ^ CRC_TABLE[i]
    out = data[:-4] + bytes(tail)
    assert zlib.crc32(out) == crc and len(out) == len(data)
    return out


FORGED_LOADER = b"\x27forged loader"


def cut_with_user_backup(sf) -> bytes:
    """A run cut off in zImage's write whose backup lies in the update
    directory of a user (found through the pointer), a boot loader on the
    flash that differs from its saved copy, and beside the backup the user's
    forged copy of it, mark and all; returns the saved boot loader."""
    app = sf.app
    cut(sf, point(sf, "write", "mtd1", 2))
    remove(app, USER_UPDATE_DIR)
    app.path(USER_UPDATE_DIR).mkdir(parents=True)
    os.chown(app.path(USER_UPDATE_DIR), FOREIGN_UID, FOREIGN_UID)
    shutil.move(app.path(BACKUP_DIR), app.path(USER_BACKUP))
    app.write(POINTER, f"{USER_BACKUP}\n")
    saved = app.read(f"{USER_BACKUP}/mtd_RedBoot")
    shutil.copytree(app.path(USER_BACKUP), app.path(FORGED))
    forged = (FORGED_LOADER * len(saved))[:len(saved)]
    app.write(f"{FORGED}/mtd_RedBoot", with_crc(forged, zlib.crc32(saved)))
    chown_tree(app.path(FORGED), FOREIGN_UID)
    # The boot loader on the flash is not its saved copy: the restore writes
    # it back.
    loader = bytearray(app.read("/dev/mtd0"))
    loader[0x100:0x110] = b"\0" * 16
    app.write("/dev/mtd0", bytes(loader))
    return saved


def syscall_of(line: str):
    """The call a line of strace starts ("name(...") and its process, or
    None for a signal, an exit or the end of an interrupted call."""
    m = re.match(r"(\d+)\s+([a-z_0-9]+)\(", line)
    return (m.group(1), m.group(2)) if m else None


# Where the run is held: a predicate on the lines of a probe run's trace after
# the restore is announced, and whether the hold comes after the call that
# matches (True) or after the call before it (False).
HOLDS = {
    "after the check, before the mark is read":
        (lambda ln: "openat(" in ln and re.search(r'\.unfinished", O_RDONLY', ln), False),
    "after the mark, before the saved files are read":
        (lambda ln: "openat(" in ln and re.search(r'mtd_[^"]*", O_RDONLY', ln), False),
    "between a saved file's check and its restore":
        (lambda ln: "restoring [RedBoot]" in ln, True),
}


def hold_point(trace: list, where: str):
    """The call (name, number among the updater's calls of that name) after
    which the run is held, from the trace of a run of the same scenario."""
    match, at_match = HOLDS[where]
    return hold_point_from(trace, "found the backup of an unfinished update", match, at_match)


def hold_point_from(trace: list, start_text: str, match, at_match: bool):
    """The same for any scenario: the first call from the line that holds
    start_text on (that line included) that passes match, or the call before
    it."""
    start = next(i for i, ln in enumerate(trace) if start_text in ln)
    pid = trace[start].split()[0]
    calls = [(i, syscall_of(ln)[1]) for i, ln in enumerate(trace)
             if syscall_of(ln) and syscall_of(ln)[0] == pid]
    k = next(n for n, (i, _) in enumerate(calls) if i >= start and match(trace[i]))
    if not at_match:
        k -= 1
    name = calls[k][1]
    return name, sum(1 for _, c in calls[:k + 1] if c == name)


def run_with_swap(sf, where: str):
    """The restore run held at `where` while the user's forged directory takes
    the place of b@ckup; whether the exchange was made, and the result."""
    app = sf.app
    probe = app.work / "probe.trace"
    cut_with_user_backup(sf)
    rerun(sf, "-r", "/volume1", timeout=LIMIT, strace=["-s", "256", "-o", str(probe)])
    name, nth = hold_point(probe.read_text().splitlines(), where)

    cut_with_user_backup(sf)

    def exchange():
        os.rename(app.path(USER_BACKUP), app.path(SET_ASIDE))
        os.rename(app.path(FORGED), app.path(USER_BACKUP))

    return run_held_once(app, (name, nth), exchange,
                         lambda strace: rerun(sf, "-r", "/volume1", timeout=LIMIT, strace=strace))


@pytest.mark.parametrize("where", list(HOLDS))
def test_backup_exchanged_after_its_check_never_reaches_the_flash(sf, app, where):
    swapped, r = run_with_swap(sf, where)
    assert swapped
    loader = app.read("/dev/mtd0")
    assert FORGED_LOADER not in loader
    # The restore took everything from root's b@ckup, as it was checked, and
    # the update went on.
    assert r.status == 0, "\n".join(r.log_texts())
    assert r.has_log(rf"the flash is restored from \[{re.escape(USER_BACKUP)}\] and verified")
    assert state_diff(flash_state(app), sf.new) == []
    # The mark that goes is root's; the user's directory keeps theirs.
    assert app.read(f"{SET_ASIDE}/.unfinished") is None
    assert app.read(f"{USER_BACKUP}/.unfinished") is not None


# A dd in front of the real one that, before the first partition is saved,
# sets root's new b@ckup aside and puts a directory of another user that
# anyone may write under its name, as the owner of the update directory may.
EXCHANGING_DD = stand_in(
    "dd",
    "if [ ! -e /tmp/planted-once ]; then : >/tmp/planted-once; "
    f"mv {BACKUP_DIR} {ELSEWHERE}; mkdir {BACKUP_DIR}; "
    f"chown {FOREIGN_UID}:{FOREIGN_UID} {BACKUP_DIR}; chmod 777 {BACKUP_DIR}; fi\n"
    'exec /usr/bin/dd.real "$@"\n')


def test_backup_exchanged_while_it_is_saved_receives_nothing_under_its_name(sf, app):
    # Every partition is saved, and the mark written, into the directory the
    # run made and checked; the user's directory under the name gets nothing.
    # A later run would look for the backup under that name and not find it:
    # nothing is erased, and the mark goes from the directory saved into.
    r = sf.run("-r", "/volume1", sim=f"kill={point(sf, 'setsize', 'mtd1')}\n",
               before=EXCHANGING_DD)
    assert app.path("/tmp/planted-once").exists()
    assert r.status == 15, r.log_texts()
    assert r.has_log(rf"\[{re.escape(BACKUP_DIR)}\] is no longer the directory the flash was "
                     r"saved in")
    assert app.dir_files(BACKUP_DIR) == {}
    assert os.lstat(app.path(BACKUP_DIR)).st_uid == FOREIGN_UID
    kept = app.dir_files(ELSEWHERE)
    assert sorted(kept) == sorted(SAVED)
    assert [kept[f"mtd_{p.name}"] for p in sf.fl.partitions] == sf.fl.device_bytes()
    assert app.read("/etc/quorupdate.unfinished") is None
    assert state_diff(flash_state(app), sf.old) == []
