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
import zlib

import pytest

from flash_rerun import MARK, rerun, traced_small_flash
from test_backup_proof import POINTER, TRACE, cut, point, written
from test_flash_run import BACKUP_DIR, UPDATE_DIR, flash_state, state_diff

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


# An rm in front of the real one that, once b@ckup is gone, puts a directory
# of another user that anyone may write under its name, as someone racing the
# run would.
PLANTING_RM = [
    'mv "$R/usr/bin/rm" "$R/usr/bin/rm.real"',
    "cat >\"$R/usr/bin/rm\" <<'EOF'\n"
    "#!/bin/sh\n"
    '/usr/bin/rm.real "$@"; rc=$?\n'
    f'case "$*" in *b@ckup) if [ ! -e /tmp/planted-once ]; then : >/tmp/planted-once; '
    f"mkdir {BACKUP_DIR}; chown {FOREIGN_UID}:{FOREIGN_UID} {BACKUP_DIR}; "
    f"chmod 777 {BACKUP_DIR}; fi ;; esac\n"
    "exit $rc\n"
    "EOF",
    'chmod 755 "$R/usr/bin/rm"',
]
RESTORE_RM = ['mv "$R/usr/bin/rm.real" "$R/usr/bin/rm"']


def test_directory_planted_between_removal_and_making_never_receives_the_flash(sf, app):
    def before(a):
        a.setup_commands += PLANTING_RM
        a.teardown_commands += RESTORE_RM
    r = sf.run("-r", "/volume1", sim=f"trace={TRACE}\n", before=before)
    assert app.path("/tmp/planted-once").exists()
    assert r.status == 15, r.log_texts()
    assert r.progress_sequence[-1] == ("P", -15)
    assert r.has_log(rf"fail to create \[{re.escape(BACKUP_DIR)}\], errno = 17")
    assert written(sf) == set()
    assert state_diff(flash_state(app), sf.old) == []
    assert app.dir_files(BACKUP_DIR) == {}
    assert os.lstat(app.path(BACKUP_DIR)).st_uid == FOREIGN_UID
    assert app.read(POINTER) is None
