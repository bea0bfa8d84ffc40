"""The post-action after a real rewrite of the simulated RedBoot flash: a
complete run, and the rollback step after a failed staging or recover copy."""

import pytest

from appliance import Layout
from flash import FlashLayout
from post_fixtures import (PATCH_DIR, RDBIN, SYS_DEV, SYSTEM_TAR, ZIMAGE, assert_checksum_line,
                           layout, mount_system_partition, package, seal, stage_c, volume_files,
                           xz_standin)

DUAL_HEAD = {"unique": "quor_ppc_qs200", "supportraid": "no", "support_dual_head": "yes"}


def flash_layout(pkg=None, **fields):
    fl = FlashLayout()
    pkg = package() if pkg is None else pkg
    pkg.pop("noflashupdate", None)
    fields = layout(pkg, **fields)
    fields["files"] = dict(fl.files(), **fields.get("files", {}))
    fields["proc"] = {**Layout().proc, **fl.proc()}
    return fl, fields


def flash_now(app):
    return [app.read(f"/dev/mtd{k}") for k in range(6)]


def test_full_run_with_flash_rewrite(make_appliance):
    fl, fields = flash_layout()
    app = make_appliance(**fields)
    lines = seal(app)
    r = app.run(record_progress=True)
    assert r.status == 0, r.syslog
    seq = r.progress_sequence
    assert seq[:2] == [("A", 10), ("P", 0)] and ("P", 100) in seq
    last_p = max(i for i, (stage, _v) in enumerate(seq) if stage == "P")
    assert seq[last_p] == ("P", 100) and seq[last_p + 1] == ("C", 0)
    assert seq[-4:] == [("C", 70), ("C", 100), ("R", 0), ("R", 0)]
    mtd = flash_now(app)
    assert mtd[1].startswith(ZIMAGE) and mtd[2].startswith(RDBIN)
    entries = FlashLayout.read_entries(mtd[5])
    assert entries["zImage"][2] == len(ZIMAGE) and entries["rd.gz"][2] == len(RDBIN)

    files = volume_files(app)
    assert files["QuorUpgrade.tar"] == SYSTEM_TAR
    assert_checksum_line(files["checksum.quor"].decode().rstrip("\n"), "QuorUpgrade.tar",
                         SYSTEM_TAR)
    patch = {n[len(PATCH_DIR) + 1:]: d for n, d in app.image_files(SYS_DEV).items()
             if n.startswith(PATCH_DIR + "/")}
    assert sorted(patch) == ["VERSION", "checksum.quor", "rd.bin", "updater", "zImage"]
    assert sorted(patch["checksum.quor"].decode().splitlines()) == sorted(
        lines[n] for n in ("VERSION", "rd.bin", "updater", "zImage"))
    assert "b@ckup" not in volume_files(app, "/volume2")

    app.setup_commands += mount_system_partition(app)
    app.teardown_commands += ['umount "$R/tmpRoot"']
    assert app.run("-a", "/tmpRoot").status == 0


EARLIER = {"QuorUpgradeIndexdb.txz": b"earlier index", "QuorUpgradePackages/x.spk": b"x"}


@pytest.mark.parametrize("case, status", [
    ("staging fails", 26),
    ("recover copy fails on a dual-head system", 61),
])
def test_failure_after_a_good_flash_rewrite_rolls_back(make_appliance, case, status):
    pkg = package()
    if status == 61:
        pkg["extra.bin"] = b"a file without a checksum line"
    fl, fields = flash_layout(pkg, platform=DUAL_HEAD)
    app = make_appliance(**fields)
    seal(app, skip=("extra.bin",))
    for name, data in EARLIER.items():
        app.write(f"/volume1/{name}", data)
    if status == 26:
        app.setup_commands += xz_standin("head -c 4096 /dev/zero\nexit 1\n")
    before = fl.device_bytes()
    r = app.run(record_progress=True)
    assert r.status == status, r.syslog
    seq = r.progress_sequence
    assert ("P", 100) in seq
    assert seq[-1] == ("C", -status)
    assert stage_c(r)[0] == 0
    # The rollback step: every flash device as it was, byte for byte, and no
    # staged file left on the volume.
    assert flash_now(app) == before
    assert volume_files(app) == {}
    assert not r.has_log(r"UPDTRollBack\(\) fail")
    assert r.update_log[-1].endswith(f"\tFailed to accomplish the update! (errno = {status})")


def test_failed_recover_copy_on_single_head_keeps_the_new_flash(make_appliance):
    pkg = package()
    pkg["extra.bin"] = b"a file without a checksum line"
    fl, fields = flash_layout(pkg)
    app = make_appliance(**fields)
    seal(app, skip=("extra.bin",))
    r = app.run(record_progress=True)
    assert r.status == 0, r.syslog
    assert r.has_log(r"fail to back up image to /tmpRoot/\.quor/patch$")
    assert flash_now(app)[1].startswith(ZIMAGE)
    assert volume_files(app)["QuorUpgrade.tar"] == SYSTEM_TAR
