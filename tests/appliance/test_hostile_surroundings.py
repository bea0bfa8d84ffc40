"""Runs in surroundings that a hostile package, a hostile local user or a
careless parent leaves behind: links planted under the fixed /tmp names,
directories, links and FIFOs under the names the run writes on the volume,
links put back under them while the run writes there, a boot backup
directory that is not the system's own, an empty volume argument."""

import os
import re

import pytest

from boot_fixtures import BACKUP_DIR as BOOT_BACKUP_DIR
from boot_fixtures import NEW as NEW_IMAGES
from boot_fixtures import (BOOT_DEV, NEW_LOADER, OLD, OLD_LOADER, boot_device_layout, cksum_line,
                           default_checksum_lines, flash_with, from_layout, package_checksum)
from post_fixtures import (ARCHIVE, DISKPACK, INDEXDB, PATCH_DIR, SYSTEM_TAR, assert_checksum_line,
                           layout, package, patch_files, seal, volume_files)
from planted import PLANTS, mount_at, plant

VICTIM = "/etc/victim"
PRECIOUS = b"precious\n"

# A cp in front of the real one that, while the recover copy runs, plants a
# link under the scratch file's name, as a user without rights on the files
# of others would: only where nothing stands under that name.
PLANTING_CP = [
    'mv "$R/usr/bin/cp" "$R/usr/bin/cp.real"',
    "cat >\"$R/usr/bin/cp\" <<'EOF'\n"
    "#!/bin/sh\n"
    'case "$*" in *.quor/patch*) ln -s ' + VICTIM + " /tmp/checksum.quor.recover "
    "2>/dev/null ;; esac\n"
    'exec /usr/bin/cp.real "$@"\n'
    "EOF",
    'chmod 755 "$R/usr/bin/cp"',
]


def test_recover_copy_scratch_file_is_never_written_through_a_link(make_appliance):
    app = make_appliance(**layout())
    victim = app.write(VICTIM, PRECIOUS)
    lines = seal(app)
    app.setup_commands += PLANTING_CP
    r = app.run()
    assert r.status == 0, r.syslog
    assert victim.read_bytes() == PRECIOUS
    patch = patch_files(app)
    copied = ["VERSION", "noflashupdate", "rd.bin", "updater", "zImage"]
    assert sorted(patch["checksum.quor"].decode().splitlines()) == \
        sorted(lines[n] for n in copied)
    # The scratch file has a private name and is gone; the planted link is
    # someone else's and stays as it was.
    assert os.readlink(app.path("/tmp/checksum.quor.recover")) == VICTIM
    assert not [n for n in os.listdir(app.path("/tmp")) if n.startswith("checksum.quor.recover.")]


def test_directories_at_the_old_scratch_names_are_in_nobodys_way(make_appliance):
    # Any local user can make these; the recover copy still succeeds.
    app = make_appliance(**layout())
    lines = seal(app)
    for name in ("checksum.quor.recover", "checksum.quor.tmp", "imgbuff.tmp"):
        app.write(f"/tmp/{name}/keep", "someone's")
    r = app.run()
    assert r.status == 0, r.syslog
    patch = patch_files(app)
    copied = ["VERSION", "noflashupdate", "rd.bin", "updater", "zImage"]
    assert sorted(patch["checksum.quor"].decode().splitlines()) == \
        sorted(lines[n] for n in copied)


@pytest.mark.parametrize("name, small_volume", [
    ("QuorUpgrade.tar.gz", True),   # the archive is moved there
    ("QuorUpgrade.tar", False),     # the archive is decompressed there
])
def test_directory_under_a_staged_archive_name_is_cleared(make_appliance, name, small_volume):
    # 16 MiB volume: with this extract size the archive is moved, not
    # decompressed.
    volume_kib = 16384 if small_volume else None
    pkg = package(extractsize=16384 - 10239 - 704) if small_volume else package()
    app = make_appliance(**layout(pkg, volume_kib=volume_kib))
    seal(app)
    app.write(f"/volume1/{name}/old/keep", b"left by someone")
    r = app.run()
    assert r.status == 0, r.syslog
    files = volume_files(app)
    assert not any(n.startswith(name + "/") for n in files), sorted(files)
    data = files[name]
    assert data == (ARCHIVE if name.endswith(".gz") else SYSTEM_TAR)
    text = files["checksum.quor"].decode()
    assert_checksum_line(text.rstrip("\n"), name, data)


@pytest.mark.parametrize("name, source", [
    ("QuorUpgradeIndexdb.txz", "indexdb.txz"),
    ("QuorUpgradeQuorhdpackImg.txz", "quorhdpack_img.txz"),
])
def test_directory_under_a_staged_item_name_is_cleared(make_appliance, name, source):
    pkg = package()
    app = make_appliance(**layout(pkg))
    seal(app)
    app.write(f"/volume1/{name}/old/keep", b"left by someone")
    r = app.run()
    assert r.status == 0, r.syslog
    files = volume_files(app)
    assert not any(n.startswith(name + "/") for n in files), sorted(files)
    assert files[name] == pkg[source]


def test_link_at_the_checksum_scratch_file_does_not_fail_the_check(make_appliance):
    patch = {"zImage": b"kernel " * 50, "VERSION": b"buildnumber=1\n"}
    files = {f"/tmpRoot/{PATCH_DIR}/{n}": d for n, d in patch.items()}
    files[f"/tmpRoot/{PATCH_DIR}/checksum.quor"] = "".join(
        cksum_line(n, d, 2) + "\n" for n, d in patch.items())
    files[VICTIM] = PRECIOUS
    app = make_appliance(files=files)
    os.symlink(VICTIM, app.path("/tmp/cksum.tmp"))
    r = app.run("-a", "/tmpRoot")
    assert r.status == 0, r.syslog
    assert app.read(VICTIM) == PRECIOUS
    assert not app.path("/tmp/cksum.tmp").is_symlink()


def recover_patch_root():
    patch = {"zImage": b"kernel " * 50, "VERSION": b"buildnumber=1\n"}
    files = {f"/tmpRoot/{PATCH_DIR}/{n}": d for n, d in patch.items()}
    files[f"/tmpRoot/{PATCH_DIR}/checksum.quor"] = "".join(
        cksum_line(n, d, 2) + "\n" for n, d in patch.items())
    return files


@pytest.mark.parametrize("kind", ["empty directory"] + PLANTS)
def test_whatever_stands_at_the_checksum_scratch_file_is_cleared(make_appliance, kind):
    # The name is read by name: whatever stands there goes, never followed,
    # and the check goes on.
    app = make_appliance(files=recover_patch_root())
    if kind == "empty directory":
        os.mkdir(app.path("/tmp/cksum.tmp"))
        left_alone = plant(app, "/tmp/unused", "regular file")
    else:
        left_alone = plant(app, "/tmp/cksum.tmp", kind)
    r = app.run("-a", "/tmpRoot")
    assert r.status == 0, r.syslog
    assert app.path("/tmp/cksum.tmp").is_file()
    assert not app.path("/tmp/cksum.tmp").is_symlink()
    left_alone()


def test_mount_at_the_checksum_scratch_file_is_never_crossed(make_appliance):
    # A mount there is not cleared: the check fails with the path in the
    # log, and what the mount holds stays.
    app = make_appliance(files=recover_patch_root())
    after = mount_at(app, "/tmp/cksum.tmp")
    r = app.run("-a", "/tmpRoot")
    assert r.status == 255, r.syslog
    assert r.has_log(r"^\S+:\d+ cannot remove /tmp/cksum\.tmp \(")
    assert after.read_text() == "inside\ninside\n"


def test_link_at_the_progress_file_is_logged_once(make_appliance):
    app = make_appliance(**layout(system_disk=False))
    victim = app.write(VICTIM, PRECIOUS)
    seal(app)
    os.symlink(VICTIM, app.path("/tmp/update.progress"))
    r = app.run()
    assert r.status == 0, r.syslog
    assert victim.read_bytes() == PRECIOUS
    logged = [t for t in r.log_texts()
              if t.endswith("/tmp/update.progress is a symbolic link: no progress is written")]
    assert len(logged) == 1, r.syslog


def test_empty_volume_is_refused_like_an_invalid_option(make_appliance):
    app = make_appliance(**layout(system_disk=False))
    seal(app)
    r = app.run("-v", "", record_progress=True)
    assert r.status == 255
    assert r.progress_sequence == [("A", -21)]
    assert r.has_log(r"^\S+:\d+ updater: invalid option \[v\]$")
    # Nothing was staged anywhere, the archive is where it was.
    assert app.read("/QuorUpgrade.tar") is None and app.read("/QuorUpgrade.tar.gz") is None
    assert app.read(f"{app.layout.update_dir}/hda1.tgz") == ARCHIVE


# Entries that a user who may write the volume's root plants under the names
# the run writes there. The run must end well without writing through them
# and without waiting on a FIFO; what it stages stands under the name as a
# plain file of its own.
PLANTED_DIR = "/volume1/elsewhere"


@pytest.mark.parametrize("name, kind, small_volume", [
    pytest.param("checksum.quor", "link", False, id="link at checksum.quor"),
    pytest.param("checksum.quor", "fifo", False, id="FIFO at checksum.quor"),
    pytest.param("QuorUpgrade.tar", "dangling", False, id="dangling link at QuorUpgrade.tar"),
    pytest.param("QuorUpgrade.tar.gz", "dangling", True,
                 id="dangling link at QuorUpgrade.tar.gz"),
    pytest.param("QuorUpgradeIndexdb.txz", "dirlink", False,
                 id="link to a directory at QuorUpgradeIndexdb.txz"),
])
def test_planted_entry_on_the_volume_is_never_written_through(make_appliance, name, kind,
                                                              small_volume):
    volume_kib = 16384 if small_volume else None
    pkg = package(extractsize=16384 - 10239 - 704) if small_volume else package()
    app = make_appliance(**layout(pkg, volume_kib=volume_kib))
    seal(app)
    victim = app.write(VICTIM, PRECIOUS)
    app.write(f"{PLANTED_DIR}/keep", b"kept")
    entry = app.path(f"/volume1/{name}")
    if kind == "link":
        os.symlink(VICTIM, entry)
    elif kind == "fifo":
        os.mkfifo(entry)
    elif kind == "dangling":
        os.symlink("/etc/planted", entry)
    else:
        os.symlink(PLANTED_DIR, entry)
    # Well beyond a run's time under load; a run that waits on the FIFO
    # never ends by itself.
    r = app.run(timeout=240)
    assert r.status == 0, r.syslog
    assert victim.read_bytes() == PRECIOUS
    assert not app.path("/etc/planted").exists() and not app.path("/etc/planted").is_symlink()
    assert sorted(os.listdir(app.path(PLANTED_DIR))) == ["keep"]
    assert not entry.is_symlink() and entry.is_file()
    files = volume_files(app)
    staged = "QuorUpgrade.tar.gz" if small_volume else "QuorUpgrade.tar"
    assert files[staged] == (ARCHIVE if small_volume else SYSTEM_TAR)
    assert_checksum_line(files["checksum.quor"].decode().rstrip("\n"), staged, files[staged])
    assert files["QuorUpgradeIndexdb.txz"] == INDEXDB
    # No private file of the checksum's write is left behind.
    assert not [n for n in os.listdir(app.path("/volume1"))
                if n.startswith((".checksum.quor", "checksum.quor."))]


FORGED = b"forged kernel " * 20


def planted_link_to_a_forged_backup(app):
    # Another directory that looks like the backup of an unfinished update.
    app.write(f"{PLANTED_DIR}/.unfinished", b"zImage\n")
    app.write(f"{PLANTED_DIR}/zImage", FORGED)
    os.symlink(PLANTED_DIR, app.path(BOOT_BACKUP_DIR))


def planted_foreign_directory(app):
    app.write(f"{BOOT_BACKUP_DIR}/.unfinished", b"zImage\n")
    app.write(f"{BOOT_BACKUP_DIR}/zImage", FORGED)
    os.chown(app.path(BOOT_BACKUP_DIR), 1000, 1000)
    os.chmod(app.path(BOOT_BACKUP_DIR), 0o755)


def planted_open_marked_directory(app):
    # Root's own, but anyone may write it: its mark may be anyone's.
    app.write(f"{BOOT_BACKUP_DIR}/.unfinished", b"zImage\n")
    app.write(f"{BOOT_BACKUP_DIR}/zImage", FORGED)
    os.chmod(app.path(BOOT_BACKUP_DIR), 0o777)


def planted_fifo_mark(app):
    app.path(BOOT_BACKUP_DIR).mkdir(mode=0o755)
    os.chmod(app.path(BOOT_BACKUP_DIR), 0o755)
    os.mkfifo(app.path(f"{BOOT_BACKUP_DIR}/.unfinished"))


@pytest.mark.parametrize("plant, logged, noflash", [
    pytest.param(planted_link_to_a_forged_backup, "is not a directory of this system's own",
                 False, id="quorb@ckup a link to a forged backup"),
    pytest.param(planted_foreign_directory, "is not a directory of this system's own",
                 False, id="quorb@ckup a directory of another user"),
    pytest.param(planted_link_to_a_forged_backup, "is not a directory of this system's own",
                 True, id="quorb@ckup a link to a forged backup, noflashupdate"),
    pytest.param(planted_foreign_directory, "is not a directory of this system's own",
                 True, id="quorb@ckup a directory of another user, noflashupdate"),
    pytest.param(planted_open_marked_directory, "is not a directory of this system's own",
                 False, id="quorb@ckup a marked directory others may write"),
    pytest.param(planted_fifo_mark,
                 re.escape("the mark of the backup [/volume1/quorb@ckup] is not a regular file"),
                 False, id="FIFO at quorb@ckup/.unfinished"),
])
def test_planted_boot_backup_is_refused(make_appliance, plant, logged, noflash):
    lay = boot_device_layout()
    if noflash:
        # The run restores a marked backup before it leaves the flash alone.
        lay.package["noflashupdate"] = "skip the flash update\n"
    app = from_layout(make_appliance, lay)
    plant(app)
    entry = app.path(BOOT_BACKUP_DIR)
    planted, elsewhere = app.dir_files(BOOT_BACKUP_DIR), app.dir_files(PLANTED_DIR)
    was_link, mode = entry.is_symlink(), entry.lstat().st_mode
    r = app.run("-r", "/volume1", timeout=240)
    assert r.status == 15, r.log_texts()
    assert r.has_log(logged), r.log_texts()
    # Nothing installed, nothing restored from the planted entries, nothing
    # saved into another directory, and every planted entry left as it was
    # (nothing removed, replaced or written through a link).
    for name, data in OLD.items():
        assert app.read_block_file(BOOT_DEV, "/" + name) == data, name
    assert app.read_block_file(BOOT_DEV, "/vendor") is None
    assert entry.is_symlink() == was_link and entry.lstat().st_mode == mode
    assert app.dir_files(PLANTED_DIR) == elsewhere
    now = app.dir_files(BOOT_BACKUP_DIR)
    assert {name: now.get(name) for name in planted} == planted


def test_directory_at_the_progress_file_is_logged_once(make_appliance):
    app = make_appliance(**layout(system_disk=False))
    seal(app)
    app.write("/tmp/update.progress/keep", "someone's")
    r = app.run()
    assert r.status == 0, r.syslog
    logged = [t for t in r.log_texts() if t.endswith(
        "/tmp/update.progress cannot be opened (Is a directory): no progress is written")]
    assert len(logged) == 1, r.syslog


# A user racing the run puts a link back under a staged name in the moment
# between the run's clearing of that name and the move: an mv in front of the
# real one does it just before it acts, every time.
def swapping_mv(name: str) -> list:
    return [
        'mv "$R/usr/bin/mv" "$R/usr/bin/mv.real"',
        "cat >\"$R/usr/bin/mv\" <<'EOF'\n"
        "#!/bin/sh\n"
        'for a; do dst=$a; done\n'
        f'case "$dst" in */{name}) rm -rf -- "$dst"; ln -s {PLANTED_DIR} "$dst" ;; esac\n'
        'exec /usr/bin/mv.real "$@"\n'
        "EOF",
        'chmod 755 "$R/usr/bin/mv"',
    ]


@pytest.mark.parametrize("name, small_volume", [
    pytest.param("QuorUpgradeIndexdb.txz", False, id="index database, same file system"),
    pytest.param("QuorUpgradeQuorhdpackImg.txz", True, id="disk pack, another file system"),
    pytest.param("QuorUpgrade.tar.gz", True, id="moved system archive"),
    pytest.param("QuorUpgradePackages", False, id="packages directory"),
])
def test_link_put_back_before_a_move_receives_nothing(make_appliance, name, small_volume):
    volume_kib = 16384 if small_volume else None
    pkg = package(extractsize=16384 - 10239 - 704) if small_volume else package()
    app = make_appliance(**layout(pkg, volume_kib=volume_kib))
    seal(app)
    app.write(f"{PLANTED_DIR}/keep", b"kept")
    app.setup_commands += swapping_mv(name)
    r = app.run()
    assert r.status == 0, r.syslog
    # Nothing went into the directory the link leads to.
    assert sorted(os.listdir(app.path(PLANTED_DIR))) == ["keep"]
    entry = app.path(f"/volume1/{name}")
    if name == "QuorUpgradePackages":
        # A tree is not put over a link: the move fails and says so, and the
        # packages stay in the update directory.
        assert r.has_log(r"^\S+:\d+ mv packages to /volume1/QuorUpgradePackages fail\.$")
        assert entry.is_symlink()
        assert app.read(f"{app.layout.update_dir}/packages/pkg-a.spk") == b"package A"
    else:
        # The link is replaced by the staged file.
        assert not entry.is_symlink() and entry.is_file()
        files = volume_files(app)
        source = {"QuorUpgradeIndexdb.txz": INDEXDB, "QuorUpgradeQuorhdpackImg.txz": DISKPACK,
                  "QuorUpgrade.tar.gz": ARCHIVE}[name]
        assert files[name] == source
        if name == "QuorUpgrade.tar.gz":
            assert_checksum_line(files["checksum.quor"].decode().rstrip("\n"), name, files[name])


# quorb@ckup is taken away and a link to another directory put under its name
# while the backup step runs: a cp in front of the real one does it just
# before it saves the named image, and with "back" puts the directory back
# as soon as that copy ends (so that the name looks unchanged before and
# after the copy). The directory itself goes on as quorb@ckup.held.
HELD_DIR = BOOT_BACKUP_DIR + ".held"


def swapping_cp(at: str, back: bool) -> list:
    restore = (f'rm -f {BOOT_BACKUP_DIR}; mv {HELD_DIR} {BOOT_BACKUP_DIR}\n' if back else "")
    return [
        'mv "$R/usr/bin/cp" "$R/usr/bin/cp.real"',
        "cat >\"$R/usr/bin/cp\" <<'EOF'\n"
        "#!/bin/sh\n"
        f'if [ "$1 $2 $3" = "-f -- /tmp/bootmnt/{at}" ] && [ ! -L {BOOT_BACKUP_DIR} ]; then\n'
        f'  mv {BOOT_BACKUP_DIR} {HELD_DIR}; ln -s {PLANTED_DIR} {BOOT_BACKUP_DIR}\n'
        '  /usr/bin/cp.real "$@"; rc=$?\n'
        f'  {restore}'
        '  exit $rc\n'
        'fi\n'
        'exec /usr/bin/cp.real "$@"\n'
        "EOF",
        'chmod 755 "$R/usr/bin/cp"',
    ]


def planted_elsewhere(app):
    app.write(f"{PLANTED_DIR}/keep", b"kept")
    app.write(f"{PLANTED_DIR}/rd.gz", b"someone's rd.gz")
    return app.dir_files(PLANTED_DIR)


@pytest.mark.parametrize("at, back", [
    pytest.param("zImage", False, id="before the first copy"),
    pytest.param("rd.bin", False, id="before the last copy, just before the mark"),
    pytest.param("zImage", True, id="during a copy, put back after it"),
])
def test_boot_backup_swapped_for_a_link_receives_nothing(make_appliance, at, back):
    app = from_layout(make_appliance, boot_device_layout())
    app.path(BOOT_BACKUP_DIR).mkdir(mode=0o755)
    os.chmod(app.path(BOOT_BACKUP_DIR), 0o755)
    elsewhere = planted_elsewhere(app)
    app.setup_commands += swapping_cp(at, back)
    r = app.run("-r", "/volume1", timeout=240, record_progress=True)
    # Neither an image nor the mark reached the other directory.
    assert app.dir_files(PLANTED_DIR) == elsewhere
    saved_in = BOOT_BACKUP_DIR if back else HELD_DIR
    assert app.read(f"{saved_in}/zImage") == OLD["zImage"]
    assert app.read(f"{saved_in}/rd.gz") == OLD["rd.gz"]
    if back:
        # The directory written is the one the name leads to: the run goes on.
        assert r.status == 0, r.log_texts()
        assert app.read_block_file(BOOT_DEV, "/zImage") == NEW_IMAGES["zImage"]
        return
    # The name no longer leads to the backup: nothing is installed, and the
    # mark that no run would find is taken back.
    assert r.status == 15, r.log_texts()
    assert r.progress_sequence == [("A", 10), ("P", 0), ("P", 10), ("P", 30), ("P", -15)]
    assert r.has_log(r"^\S+:\d+ fail to backup images\. /volume1/quorb@ckup$")
    assert r.has_log(r"^\S+:\d+ failed to backup images$")
    for name, data in OLD.items():
        assert app.read_block_file(BOOT_DEV, "/" + name) == data, name
    assert app.read(f"{HELD_DIR}/.unfinished") is None
    assert app.path(BOOT_BACKUP_DIR).is_symlink()


def swapping_dd() -> list:
    return [
        'mv "$R/usr/bin/dd" "$R/usr/bin/dd.real"',
        "cat >\"$R/usr/bin/dd\" <<'EOF'\n"
        "#!/bin/sh\n"
        f'case "$*" in *of=*RedBoot.msys*) mv {BOOT_BACKUP_DIR} {HELD_DIR}; '
        f'ln -s {PLANTED_DIR} {BOOT_BACKUP_DIR} ;; esac\n'
        'exec /usr/bin/dd.real "$@"\n'
        "EOF",
        'chmod 755 "$R/usr/bin/dd"',
    ]


def test_boot_loader_copy_swapped_for_a_link_receives_nothing(make_appliance):
    pkg = dict(NEW_IMAGES, **{"RedBoot.msys": NEW_LOADER,
                              "checksum.quor": package_checksum(default_checksum_lines())})
    app = from_layout(make_appliance, boot_device_layout(package=pkg))
    elsewhere = planted_elsewhere(app)
    app.setup_commands += swapping_dd()
    r = app.run("-r", "/volume1", timeout=240)
    assert app.dir_files(PLANTED_DIR) == elsewhere
    # The save counts as failed: the flash keeps the old boot loader, and
    # the copy and its line of the mark are taken back from the directory
    # written.
    assert r.status == 21, r.log_texts()
    assert r.has_log(r"Backup Target MTD failed\.$")
    assert app.read("/dev/mtd0") == flash_with(OLD_LOADER)
    assert app.read(f"{HELD_DIR}/RedBoot.msys") is None
    mark = app.read(f"{HELD_DIR}/.unfinished") or b""
    assert b"RedBoot.msys" not in mark
