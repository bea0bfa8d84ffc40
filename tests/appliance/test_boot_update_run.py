"""Whole update runs of the real updater on boot-device and eMMC platforms:
how the boot-image branches and the boot-loader step sit in the run (its
progress, the rollback step after the fifth failed verification, a failed
boot-loader step that lets the run go on, the RedBoot flash after the eMMC
branch)."""

import re

import pytest

from boot_fixtures import (BACKUP_DIR, BOOT_DEV, EMMC_DEV, INSTALL_FLAG, MARK, NEW, NEW_LOADER,
                           OLD, OLD_LOADER, UPDATE_DIR, bad_zimage_package, boot_device_layout,
                           default_checksum_lines, flash_with, from_layout, install_flag_sequence,
                           mark_names, package_checksum)
from flash import FlashLayout
from test_analysis import DISK

STAGED = "/volume1/QuorUpgrade.tar"


def with_loader(image=NEW_LOADER):
    return dict(NEW, **{"RedBoot.msys": image,
                        "checksum.quor": package_checksum(default_checksum_lines())})


def test_small_update_on_a_boot_device_with_a_new_boot_loader(make_appliance):
    app = from_layout(make_appliance, boot_device_layout(package=with_loader()))
    r = app.run("-r", "/volume1", record_progress=True)
    assert r.status == 0, r.log_texts()
    assert r.progress_sequence == [
        ("A", 10), ("P", 0), ("P", 10), ("P", 30), ("P", 40), ("P", 60), ("P", 70), ("P", 80),
        ("P", 100), ("C", 0), ("C", 100), ("R", 0), ("R", 0)]
    assert r.congratulated()
    assert r.has_log(r"^\S+:\d+ ==== Finish flash update ====$")
    assert app.read_block_file(BOOT_DEV, "/zImage") == NEW["zImage"]
    assert app.read("/dev/mtd0") == flash_with(NEW_LOADER)
    assert r.fifo_writes[INSTALL_FLAG] == install_flag_sequence(1)
    # a run that ended well lets its backup go
    assert app.read(MARK) is None


def test_run_cut_off_in_the_images_then_run_again(make_appliance):
    """Killed with zImage new and the ramdisk not yet installed; the next run
    puts the old images back first, then updates and lets the backup go."""
    app = from_layout(make_appliance, boot_device_layout(package=with_loader()))
    # the fsyncs of this run: one of the run's own, one for the volume that
    # holds the backup directory, seven for the backup (the two images and
    # the checksum file saved, the pointer to the backup and its directory,
    # the mark and its directory), then two per installed file; the eleventh
    # comes after zImage's rename
    first = app.run("-r", "/volume1", strace=["-e", "inject=fsync:signal=SIGKILL:when=11"])
    assert first.status != 0 and not first.congratulated()
    assert app.read_block_file(BOOT_DEV, "/zImage") == NEW["zImage"]
    assert app.read_block_file(BOOT_DEV, "/rd.bin") is None
    assert mark_names(app) == ["zImage", "rd.gz", "vendor", "checksum.quor", "rd.bin"]

    r = app.run("-r", "/volume1")
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"found the boot images of an unfinished update in "
                     r"\[/volume1/quorb@ckup\]: restoring them")
    assert r.has_log(r"the boot images are restored from \[/volume1/quorb@ckup\] and verified")
    assert r.congratulated()
    for name, data in NEW.items():
        assert app.read_block_file(BOOT_DEV, "/" + name) == data, name
    assert app.read("/dev/mtd0") == flash_with(NEW_LOADER)
    assert app.read(MARK) is None


def test_fifth_failed_verification_goes_to_the_rollback_step(make_appliance):
    lay = boot_device_layout(package=bad_zimage_package())
    lay.partitions = DISK
    app = from_layout(make_appliance, lay)
    app.write(STAGED, b"staged by an earlier step")
    r = app.run(record_progress=True)
    assert r.status == 21, r.log_texts()
    assert r.progress_sequence == [("A", 10), ("P", 0), ("P", 10), ("P", 30), ("P", 40)] + [
        ("P", 60)] * 5 + [("P", -21)]
    assert len([t for t in r.log_texts() if "failed to verify images, retry" in t]) == 5
    # the images that failed are not left to boot from
    assert app.read_block_file(BOOT_DEV, "/zImage") == OLD["zImage"]
    assert app.read_block_file(BOOT_DEV, "/vendor") is None
    # the rollback step removed the staged files
    assert app.read(STAGED) is None
    assert not r.has_log(r"==== Finish flash update ====")
    assert not r.congratulated()


def test_failed_boot_loader_step_lets_the_run_go_on(make_appliance):
    lay = boot_device_layout(package=with_loader(),
                             mtd_sim={"fail.write.mtd0": "1,2,3,4,5,6"})
    app = from_layout(make_appliance, lay)
    app.write(STAGED, b"staged by an earlier step")
    r = app.run("-r", "/volume1", record_progress=True)
    assert r.status == 21, r.log_texts()
    # the post-action runs, then the rollback step; no congratulation
    assert r.progress_sequence[-4:] == [("P", 100), ("C", 0), ("C", 100), ("R", -21)]
    assert r.has_log(r"^\S+:\d+ ==== Finish flash update ====$")
    assert not r.congratulated()
    assert app.read(STAGED) is None
    assert app.read(f"{BACKUP_DIR}/RedBoot.msys") == flash_with(OLD_LOADER)


def emmc_with_redboot(make_appliance, package, **layout_changes):
    fl = FlashLayout()
    lay = boot_device_layout(emmc=True, package=package, flash=fl.files())
    lay.proc.update(fl.proc())
    for k, v in layout_changes.items():
        setattr(lay, k, v)
    return from_layout(make_appliance, lay), fl


def test_emmc_images_then_the_redboot_flash(make_appliance):
    package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
    app, fl = emmc_with_redboot(make_appliance, package)
    r = app.run("-g", record_progress=True)
    assert r.status == 0, r.log_texts()
    seq = r.progress_sequence
    assert seq[:7] == [("A", 10), ("P", 0), ("P", 10), ("P", 20), ("P", 30), ("P", 40), ("P", 50)]
    # then the RedBoot branch of an eMMC platform
    assert seq[7:10] == [("P", 60), ("P", 70), ("P", 80)]
    assert seq[-5:] == [("P", 100), ("C", 0), ("C", 100), ("R", 0), ("R", 0)]
    assert r.congratulated()
    assert app.read_block_file(EMMC_DEV, "/zImage") == NEW["zImage"]
    assert app.read_block_file(EMMC_DEV, "/vendor") == NEW["vendor"]
    # the flash partition of the kernel now starts with the new image
    assert app.read("/dev/mtd1")[:len(NEW["zImage"])] == NEW["zImage"]
    assert fl.read_entries(app.read("/dev/mtd5"))["zImage"][2] == len(NEW["zImage"])


def test_failed_emmc_verification_ends_the_run_before_the_redboot_flash(make_appliance):
    app, fl = emmc_with_redboot(make_appliance, bad_zimage_package(), partitions=DISK)
    before = app.read("/dev/mtd1")
    r = app.run(record_progress=True)
    assert r.status == 21, r.log_texts()
    assert r.progress_sequence == [("A", 10), ("P", 0), ("P", 10), ("P", 20), ("P", 30),
                                   ("P", 40), ("P", -21)]
    assert app.read_block_file(EMMC_DEV, "/zImage") == OLD["zImage"]
    assert app.read("/dev/mtd1") == before
    assert not r.has_log(re.escape("==== Finish flash update ===="))


def test_failed_rewrite_on_emmc_restores_the_emmc_images(make_appliance):
    package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
    app, fl = emmc_with_redboot(make_appliance, package, partitions=DISK)
    fl.extra_sim = {"fail.write.mtd1": "1,2,3"}
    app.write("/dev/mtd.sim", fl.sim())
    before = app.read("/dev/mtd1")
    r = app.run(record_progress=True)
    assert r.status == 20, r.log_texts()
    # the eMMC partition was mounted again and its images put back
    assert app.read_block_file(EMMC_DEV, "/zImage") == OLD["zImage"]
    assert app.read_block_file(EMMC_DEV, "/vendor") is None
    assert r.has_log(r"Copying file \[/volume1/quorb@ckup/zImage\] as \[/tmp/bootmnt/zImage\]")
    assert app.read("/dev/mtd1") == before
    assert r.progress_sequence[-1] == ("P", -20)


def test_emmc_run_cut_off_in_the_redboot_flash_then_run_again(make_appliance):
    """Killed in the RedBoot flash's rewrite, after the eMMC images were
    installed: the next run puts both back first, then updates both and
    lets both backups go."""
    package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
    clean, fl = emmc_with_redboot(make_appliance, package)
    fl.extra_sim = {"trace": "/dev/mtd.trace"}
    clean.write("/dev/mtd.sim", fl.sim())
    r = clean.run("-r", "/volume1")
    assert r.status == 0, r.log_texts()
    ops = clean.read("/dev/mtd.trace").decode().splitlines()
    new = {d: clean.read(d) for d in ("/dev/mtd1", "/dev/mtd5")}

    # the same run on a fresh appliance, killed at the kernel's first write
    app, fl = emmc_with_redboot(make_appliance, package)
    before = {d: app.read(d) for d in new}
    fl.extra_sim = {"kill": str(next(i for i, op in enumerate(ops, 1)
                                     if op.startswith("write mtd1 ")))}
    app.write("/dev/mtd.sim", fl.sim())
    first = app.run("-r", "/volume1")
    assert first.status != 0 and not first.congratulated()
    assert app.read_block_file(EMMC_DEV, "/zImage") == NEW["zImage"]
    assert app.read("/dev/mtd1") != before["/dev/mtd1"]

    fl.extra_sim = {}
    app.write("/dev/mtd.sim", fl.sim())
    r = app.run("-r", "/volume1")
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"the boot images are restored from \[/volume1/quorb@ckup\] and verified")
    assert r.has_log(r"the flash is restored from \[.*\] and verified")
    assert r.congratulated()
    assert app.read_block_file(EMMC_DEV, "/zImage") == NEW["zImage"]
    assert {d: app.read(d) for d in new} == new
    assert app.read(MARK) is None


POINTER = "/etc/quorupdate.unfinished"
AWAY_BACKUP = "/volume3/quorb@ckup"


def away(app):
    """The backup moved to /volume3, named there by the pointer, and that
    volume not mounted."""
    app.path("/volume3").mkdir()
    app.path(BACKUP_DIR).rename(app.path(AWAY_BACKUP))
    app.write(POINTER, f"{AWAY_BACKUP}\n")
    app.path("/volume3").rename(app.path("/volume3.away"))


def directory(app):
    app.path(POINTER).unlink()
    app.path(POINTER).mkdir()


UNSEEN = {
    # how the pointer fails to show the first run's backup, what the log says
    "volume away": (away, rf"\[{POINTER}\] names \[{AWAY_BACKUP}\], the backup of an unfinished "
                          r"update, which cannot be reached"),
    "pointer is a directory": (directory, rf"\[{POINTER}\] cannot be read"),
    "pointer holds no path": (
        lambda app: app.write(POINTER, b"\x00garbage"),
        r"holds the line \[\?garbage\], which is no absolute path"),
    "line cut short": (lambda app: app.write(POINTER, BACKUP_DIR[:-3]),
                       rf"names \[{BACKUP_DIR[:-3]}\], the backup of an unfinished update"),
}


@pytest.mark.parametrize("noflash", [False, True], ids=["flash update", "noflashupdate"])
@pytest.mark.parametrize("unseen", list(UNSEEN))
def test_backup_the_pointer_cannot_show_stops_a_run_on_another_volume(
        make_appliance, unseen, noflash):
    """Cut off with the images half installed; the next run is given
    another volume, and the pointer cannot show it the first run's backup:
    it stops before it writes anything, and the backup stays marked."""
    lay = boot_device_layout(package=with_loader())
    lay.volumes = {"/volume1": None, "/volume2": None}
    app = from_layout(make_appliance, lay)
    first = app.run("-r", "/volume1", strace=["-e", "inject=fsync:signal=SIGKILL:when=11"])
    assert first.status != 0 and mark_names(app)
    damage, text = UNSEEN[unseen]
    damage(app)
    where = AWAY_BACKUP if unseen == "volume away" else BACKUP_DIR
    pointer = app.read(POINTER)
    saved = app.dir_files(where.replace("/volume3", "/volume3.away"))
    partition, loader = app.image_files(BOOT_DEV), app.read("/dev/mtd0")
    if noflash:
        app.write(f"{UPDATE_DIR}/noflashupdate", "")
    r = app.run("-r", "/volume2", record_progress=True)
    assert r.status == 15, r.log_texts()
    assert r.progress_sequence[-1] == ("A" if noflash else "P", -15)
    assert r.has_log(text), r.log_texts()
    assert not r.congratulated()
    assert app.image_files(BOOT_DEV) == partition
    assert app.read("/dev/mtd0") == loader
    assert app.read(POINTER) == pointer
    assert app.dir_files(where.replace("/volume3", "/volume3.away")) == saved
    assert not app.path("/volume2/quorb@ckup").exists()
