"""Runs in surroundings that a hostile package, a hostile local user or a
careless parent leaves behind: links planted under the fixed /tmp names,
directories under the staged names, an empty volume argument."""

import os

import pytest

from boot_fixtures import cksum_line
from post_fixtures import (ARCHIVE, PATCH_DIR, SYS_DEV, SYSTEM_TAR, assert_checksum_line,
                           layout, package, seal, volume_files)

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


def patch_files(app):
    return {n[len(PATCH_DIR) + 1:]: d for n, d in app.image_files(SYS_DEV).items()
            if n.startswith(PATCH_DIR + "/")}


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


@pytest.mark.parametrize("inside, status", [(False, 0), (True, 255)])
def test_directory_at_the_checksum_scratch_file(make_appliance, inside, status):
    # The name is read by name: an empty directory there is removed; one
    # that cannot be removed fails the check with its path in the log.
    app = make_appliance(files=recover_patch_root())
    os.mkdir(app.path("/tmp/cksum.tmp"))
    if inside:
        app.write("/tmp/cksum.tmp/keep", "someone's")
    r = app.run("-a", "/tmpRoot")
    assert r.status == status, r.syslog
    if inside:
        assert r.has_log(r"^\S+:\d+ cannot remove /tmp/cksum\.tmp \(")
    else:
        assert app.path("/tmp/cksum.tmp").is_file()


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


def test_directory_at_the_progress_file_is_logged_once(make_appliance):
    app = make_appliance(**layout(system_disk=False))
    seal(app)
    app.write("/tmp/update.progress/keep", "someone's")
    r = app.run()
    assert r.status == 0, r.syslog
    logged = [t for t in r.log_texts() if t.endswith(
        "/tmp/update.progress cannot be opened (Is a directory): no progress is written")]
    assert len(logged) == 1, r.syslog
