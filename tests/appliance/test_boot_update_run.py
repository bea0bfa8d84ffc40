"""Whole update runs of the real updater on boot-device and eMMC platforms:
how the boot-image branches and the boot-loader step sit in the run (its
progress, the rollback step after the fifth failed verification, a failed
boot-loader step that lets the run go on, the RedBoot flash after the eMMC
branch, what stands under the name of the images' backup)."""

import os
import re
import zlib

import pytest

from boot_fixtures import (BACKUP_DIR, BOOT_DEV, EMMC_DEV, INSTALL_FLAG, MARK,
                           MOUNT_POINT_REFUSALS, NEW, NEW_LOADER, OLD, OLD_LOADER, SURROUNDINGS,
                           UPDATE_DIR, assert_backup_of_its_own, bad_zimage_package,
                           boot_device_layout, default_checksum_lines, flash_with, from_layout,
                           install_flag_sequence, left_mounted, mark_names, package_checksum,
                           users_mount_at_mount_point)
from flash import FlashLayout
from post_fixtures import ARCHIVE, xz_standin
from test_analysis import DISK

STAGED = "/volume1/QuorUpgrade.tar"
POINTER = "/etc/quorupdate.unfinished"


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
    # a run that ended well lets its backup go, the boot loader's copy too
    assert app.read(MARK) is None
    assert app.read(f"{BACKUP_DIR}/RedBoot.msys") is None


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


@pytest.mark.parametrize("left", ["the partition left mounted", "another user's mount"])
def test_run_cut_off_then_run_again_past_what_stands_at_the_mount_point(make_appliance, left):
    """The run after a cut-off one mounts the partition first, to put the
    old images back. A mount of the partition that a killed run left at the
    mount point is taken off and mounted afresh; another user's mount there
    stops the run before anything is written, tells the user, and keeps the
    backup."""
    app = from_layout(make_appliance, boot_device_layout(package=with_loader()))
    first = app.run("-r", "/volume1", strace=["-e", "inject=fsync:signal=SIGKILL:when=11"])
    assert first.status != 0 and mark_names(app)
    app.setup_commands += (left_mounted(BOOT_DEV) if left == "the partition left mounted"
                           else users_mount_at_mount_point())
    r = app.run("-r", "/volume1")
    if left == "the partition left mounted":
        assert r.status == 0, r.log_texts()
        assert r.has_log(r"^\S+:\d+ \[/dev/quorboot2\] was left mounted on \[/tmp/bootmnt\]: "
                         r"unmounted, to be mounted again$")
        assert r.has_log(r"the boot images are restored from \[/volume1/quorb@ckup\] and verified")
        assert r.congratulated()
        for name, data in NEW.items():
            assert app.read_block_file(BOOT_DEV, "/" + name) == data, name
        assert app.read(MARK) is None
        return
    assert r.status == 21, r.log_texts()
    assert r.message == f'extramsg="{MOUNT_POINT_REFUSALS[left][1]}"\n'
    assert not r.congratulated()
    assert app.read_block_file(BOOT_DEV, "/zImage") == NEW["zImage"]
    assert app.read_block_file(BOOT_DEV, "/rd.bin") is None
    assert mark_names(app) == ["zImage", "rd.gz", "vendor", "checksum.quor", "rd.bin"]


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


def test_failed_staging_after_a_new_boot_loader_keeps_both_parts_marked(make_appliance):
    """The staging fails (26) after the images and the boot loader were both
    written and verified. The rollback step of a boot device puts neither
    back: both new parts stay, and so do the marks of both, the boot
    loader's copy with them. The next run (here one that leaves the flash
    alone) puts back the old boot loader and the old images alike, never the
    old images under the new boot loader."""
    lay = boot_device_layout(package=dict(with_loader(), **{"hda1.tgz": ARCHIVE}))
    lay.partitions = DISK
    app = from_layout(make_appliance, lay)
    app.setup_commands += xz_standin("head -c 4096 /dev/zero\nexit 1\n")
    r = app.run("-x", record_progress=True)
    assert r.status == 26, r.log_texts()
    assert r.progress_sequence[-1] == ("C", -26)
    assert not r.congratulated()
    assert app.read("/dev/mtd0") == flash_with(NEW_LOADER)
    assert app.read_block_file(BOOT_DEV, "/zImage") == NEW["zImage"]
    assert mark_names(app) == ["zImage", "rd.gz", "vendor", "checksum.quor", "rd.bin",
                               "RedBoot.msys"]
    assert app.read(f"{BACKUP_DIR}/RedBoot.msys") == flash_with(OLD_LOADER)

    app.setup_commands = []
    app.write(f"{UPDATE_DIR}/noflashupdate", "")
    r = app.run("-r", "/volume1")
    assert r.status == 0, r.log_texts()
    assert app.read("/dev/mtd0") == flash_with(OLD_LOADER)
    for name, data in OLD.items():
        assert app.read_block_file(BOOT_DEV, "/" + name) == data, name
    assert app.read_block_file(BOOT_DEV, "/vendor") is None
    assert app.read(MARK) is None
    assert app.read(f"{BACKUP_DIR}/RedBoot.msys") is None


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


# What anyone may leave under the name of the boot images' backup: a
# directory of another user, one that others may write, a link to another
# directory, a file. None holds a mark.
ELSEWHERE = "/volume1/elsewhere"


def foreign_owner(app, path):
    app.write(f"{path}/keep", b"someone's")
    os.chown(app.path(path), 1000, 1000)
    os.chmod(app.path(path), 0o755)


def writable_by_others(app, path):
    app.write(f"{path}/keep", b"someone's")
    os.chmod(app.path(path), 0o1777)


def link_to_a_directory(app, path):
    app.write(f"{ELSEWHERE}/keep", b"someone's")
    os.symlink(ELSEWHERE, app.path(path))


def a_file(app, path):
    app.write(path, b"someone's file")


def planted_state(app, path):
    p = app.path(path)
    return (p.is_symlink(), p.is_dir(), app.dir_files(path), app.read(path) if p.is_file()
            else None, app.dir_files(ELSEWHERE), p.lstat().st_uid, p.lstat().st_mode)


@pytest.mark.parametrize("plant", [foreign_owner, writable_by_others, link_to_a_directory])
def test_group_update_on_emmc_passes_over_what_stands_at_tmp_quorb_ckup(make_appliance, plant):
    # -g saves nothing and its volume is /tmp, where any local user may make
    # this name: the update is not theirs to stop.
    package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
    app, fl = emmc_with_redboot(make_appliance, package)
    plant(app, "/tmp/quorb@ckup")
    before = planted_state(app, "/tmp/quorb@ckup")
    r = app.run("-g", record_progress=True)
    assert r.status == 0, r.log_texts()
    assert r.congratulated()
    assert app.read_block_file(EMMC_DEV, "/zImage") == NEW["zImage"]
    assert planted_state(app, "/tmp/quorb@ckup") == before


TMP_BACKUP = "/tmp/quorb@ckup"
FORGED = b"forged kernel " * 20


def forge_mark(app, path):
    """A backup of an unfinished update in the directory path, as a run
    would mark it, with a forged kernel in it."""
    app.write(f"{path}/zImage", FORGED)
    app.write(f"{path}/.unfinished", f"zImage\t{len(FORGED)}\t{zlib.crc32(FORGED):08x}\n")


@pytest.mark.parametrize("plant", [foreign_owner, writable_by_others, link_to_a_directory])
def test_group_update_on_emmc_passes_over_a_marked_tmp_quorb_ckup_not_of_its_own(
        make_appliance, plant):
    # In the sticky /tmp a directory that is not root's own was never made
    # by a run of the updater: a mark in it vouches for nothing, and a run
    # that saves nothing neither restores from it nor stops at it.
    package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
    app, _ = emmc_with_redboot(make_appliance, package)
    plant(app, TMP_BACKUP)
    forge_mark(app, ELSEWHERE if plant is link_to_a_directory else TMP_BACKUP)
    before = planted_state(app, TMP_BACKUP)
    r = app.run("-g", record_progress=True)
    assert r.status == 0, r.log_texts()
    assert r.congratulated()
    assert r.has_log(r"pass over \[/tmp/quorb@ckup\]: it holds a mark, but ")
    assert app.read_block_file(EMMC_DEV, "/zImage") == NEW["zImage"]
    assert planted_state(app, TMP_BACKUP) == before


def test_group_update_on_emmc_refuses_a_marked_tmp_quorb_ckup_the_pointer_names(
        make_appliance):
    package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
    app, _ = emmc_with_redboot(make_appliance, package)
    foreign_owner(app, TMP_BACKUP)
    forge_mark(app, TMP_BACKUP)
    app.write(POINTER, f"{TMP_BACKUP}\n")
    before = planted_state(app, TMP_BACKUP)
    r = app.run("-g", record_progress=True)
    assert r.status == 15, r.log_texts()
    assert r.has_log(r"\[/tmp/quorb@ckup\] is not a directory of this system's own")
    assert not r.has_log(r"pass over")
    for name, data in OLD.items():
        assert app.read_block_file(EMMC_DEV, "/" + name) == data, name
    assert planted_state(app, TMP_BACKUP) == before
    assert app.read(POINTER) == f"{TMP_BACKUP}\n".encode()


@pytest.mark.parametrize("emmc, plant", [
    pytest.param(False, foreign_owner, id="boot device, a directory of another user"),
    pytest.param(False, a_file, id="boot device, a file (no directory can be made)"),
    pytest.param(True, foreign_owner, id="eMMC, a directory of another user"),
    pytest.param(True, link_to_a_directory, id="eMMC, a link to a directory"),
])
def test_backup_step_refuses_a_quorb_ckup_not_of_its_own(make_appliance, emmc, plant):
    package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
    if emmc:
        app, _ = emmc_with_redboot(make_appliance, package)
    else:
        app = from_layout(make_appliance, boot_device_layout(package=package))
    plant(app, BACKUP_DIR)
    before = planted_state(app, BACKUP_DIR)
    r = app.run("-r", "/volume1", record_progress=True)
    assert r.status == 15, r.log_texts()
    # The backup step fails, after the images are known.
    assert r.progress_sequence == [("A", 10), ("P", 0), ("P", 10), ("P", 20 if emmc else 30),
                                   ("P", -15)]
    assert r.has_log(r"^\S+:\d+ fail to create quorb@ckup\.$")
    assert r.has_log(r"^\S+:\d+ failed to backup images$")
    dev = EMMC_DEV if emmc else BOOT_DEV
    for name, data in OLD.items():
        assert app.read_block_file(dev, "/" + name) == data, name
    assert app.read_block_file(dev, "/vendor") is None
    assert planted_state(app, BACKUP_DIR) == before


@pytest.mark.parametrize("emmc", [False, True], ids=["boot device", "eMMC"])
def test_backup_step_onto_a_missing_volume_says_so_once(make_appliance, emmc):
    package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
    if emmc:
        app, _ = emmc_with_redboot(make_appliance, package)
    else:
        app = from_layout(make_appliance, boot_device_layout(package=package))
    r = app.run("-r", "/volume9", record_progress=True)
    assert r.status == 15, r.log_texts()
    assert r.progress_sequence[-1] == ("P", -15)
    looks = [t for t in r.log_texts() if "cannot look at" in t]
    assert len(looks) == 1, r.log_texts()
    assert re.search(r"^\S+:\d+ cannot look at \[/volume9/quorb@ckup\], errno = 2$", looks[0])
    assert r.has_log(r"^\S+:\d+ fail to create quorb@ckup\.$")
    dev = EMMC_DEV if emmc else BOOT_DEV
    for name, data in OLD.items():
        assert app.read_block_file(dev, "/" + name) == data, name


def on_platform(make_appliance, emmc):
    """An eMMC appliance, or a boot-device one with a new boot loader in its
    package, and the device of its boot images."""
    if emmc:
        package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
        return emmc_with_redboot(make_appliance, package)[0], EMMC_DEV
    return from_layout(make_appliance, boot_device_layout(package=with_loader())), BOOT_DEV


SAVED = ["zImage", "rd.gz", "checksum.quor"]


@pytest.mark.parametrize("surrounding", list(SURROUNDINGS))
@pytest.mark.parametrize("emmc", [False, True], ids=["boot device", "eMMC"])
def test_backup_is_the_systems_own_whatever_the_umask_or_acl(make_appliance, emmc, surrounding):
    # What the run makes under a permissive umask, or under a volume whose
    # default ACL grants a user write access, is still its own: the backup
    # step neither refuses it nor leaves a copy in it that anyone else may
    # write, in this run and the next.
    app, dev = on_platform(make_appliance, emmc)
    SURROUNDINGS[surrounding](app)
    for run in ("first", "second"):
        r = app.run("-r", "/volume1")
        assert r.status == 0, (run, r.log_texts())
        assert r.congratulated(), run
        assert app.read_block_file(dev, "/zImage") == NEW["zImage"], run
        assert_backup_of_its_own(app, SAVED)


def open_directory_with_links(app):
    """Root's quorb@ckup that anyone may write, holding a user's file and the
    user's links, under names the backup step saves, to a file of theirs."""
    app.write(f"{ELSEWHERE}/target", b"someone's")
    app.write(f"{BACKUP_DIR}/keep", b"someone's")
    os.chmod(app.path(BACKUP_DIR), 0o777)
    for name in ("zImage", "RedBoot.msys"):
        os.symlink(f"{ELSEWHERE}/target", app.path(f"{BACKUP_DIR}/{name}"))
        os.lchown(app.path(f"{BACKUP_DIR}/{name}"), 1000, 1000)
    os.chown(app.path(f"{BACKUP_DIR}/keep"), 1000, 1000)


@pytest.mark.parametrize("emmc", [False, True], ids=["boot device", "eMMC"])
def test_backup_step_puts_right_an_unmarked_directory_of_its_own(make_appliance, emmc):
    # A directory of root's that others may write holds no backup while it
    # holds no mark: it is set to 0755 before anything is saved in it, and
    # nothing is saved through what others left in it.
    app, dev = on_platform(make_appliance, emmc)
    open_directory_with_links(app)
    r = app.run("-r", "/volume1")
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"\[/volume1/quorb@ckup\] was writable by others than its owner: set to "
                     r"mode 0755")
    assert app.read_block_file(dev, "/zImage") == NEW["zImage"]
    assert app.read(f"{ELSEWHERE}/target") == b"someone's"
    assert app.read(f"{BACKUP_DIR}/keep") == b"someone's"
    assert_backup_of_its_own(app, SAVED)


def test_boot_loader_copy_is_not_written_through_a_link_left_in_the_directory(make_appliance):
    # The user's link under the copy's name outlives the removal of a stray
    # copy at the start of the branch (that unlink fails here, as if the
    # user put the link back right after it): the copy is made new in the
    # directory, never written through the link into the user's file.
    app, _ = on_platform(make_appliance, False)
    open_directory_with_links(app)
    r = app.run("-r", "/volume1", strace=[
        "-P", f"{BACKUP_DIR}/RedBoot.msys", "-e", "trace=unlink",
        "-e", "inject=unlink:error=EBUSY"])
    assert r.status == 0, r.log_texts()
    assert app.read(f"{ELSEWHERE}/target") == b"someone's"
    assert app.read("/dev/mtd0") == flash_with(NEW_LOADER)
    assert_backup_of_its_own(app, SAVED)


def test_emmc_rerun_whose_emmc_step_fails_still_puts_the_flash_back(make_appliance):
    """Killed in the RedBoot flash's rewrite after the eMMC images were
    installed; the next run's own eMMC step fails (its images fail their
    verification). Everything the first run left marked went back before
    that step: the eMMC images and the flash are both as they were before
    the first run, not a new kernel beside an erased ramdisk."""
    package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
    clean, fl = emmc_with_redboot(make_appliance, package, partitions=DISK)
    fl.extra_sim = {"trace": "/dev/mtd.trace"}
    clean.write("/dev/mtd.sim", fl.sim())
    r = clean.run()
    assert r.status == 0, r.log_texts()
    ops = clean.read("/dev/mtd.trace").decode().splitlines()

    app, fl = emmc_with_redboot(make_appliance, package, partitions=DISK)
    before = {d: app.read(d) for d in ("/dev/mtd1", "/dev/mtd2", "/dev/mtd5")}
    fl.extra_sim = {"kill": str(next(i for i, op in enumerate(ops, 1)
                                     if op.startswith("write mtd2 ")))}
    app.write("/dev/mtd.sim", fl.sim())
    first = app.run()
    assert first.status != 0 and not first.congratulated()
    assert app.read("/dev/mtd1") != before["/dev/mtd1"]

    fl.extra_sim = {}
    app.write("/dev/mtd.sim", fl.sim())
    app.write(f"{UPDATE_DIR}/checksum.quor", bad_zimage_package()["checksum.quor"])
    r = app.run(record_progress=True)
    assert r.status == 21, r.log_texts()
    assert r.progress_sequence[-1] == ("P", -21)
    assert r.has_log(r"the boot images are restored from \[/volume1/quorb@ckup\] and verified")
    assert r.has_log(r"the flash is restored from \[.*\] and verified")
    assert app.read_block_file(EMMC_DEV, "/zImage") == OLD["zImage"]
    assert app.read_block_file(EMMC_DEV, "/vendor") is None
    assert {d: app.read(d) for d in before} == before
    assert app.read(MARK) is None and app.read(f"{UPDATE_DIR}/b@ckup/.unfinished") is None


@pytest.mark.parametrize("stays", ["b@ckup", "quorb@ckup"])
def test_release_that_leaves_a_mark_marks_every_part_again(make_appliance, stays):
    """At the end of a good eMMC run one mark cannot be removed (the flash's
    or the boot images'): the run ends with 15, and the mark already let go
    is written back, so that both parts stay covered alike. The next run
    puts both back, updates both and ends well."""
    package = dict(NEW, **{"checksum.quor": package_checksum(default_checksum_lines())})
    clean, _ = emmc_with_redboot(make_appliance, package)
    out = clean.work / "unlink.trace"
    # -y shows the directory a name is taken in: a mark is removed by its
    # path or by its name in the directory held open.
    r = clean.run("-r", "/volume1", strace=["-y", "-e", "trace=unlink,unlinkat", "-o", str(out)])
    assert r.status == 0, r.log_texts()
    new = {d: clean.read(d) for d in ("/dev/mtd1", "/dev/mtd2", "/dev/mtd5")}
    lines = out.read_text().splitlines()

    def removes_mark(ln):
        return (f'/{stays}/.unfinished"' in ln
                or (f'/{stays}>, ".unfinished"' in ln and " unlinkat(" in ln))

    # strace counts the calls of each process on its own: the updater's.
    updater = next(ln.split()[0] for ln in lines if removes_mark(ln))
    call, k = next((name, i) for name in ("unlink", "unlinkat")
                   for i, ln in enumerate([ln for ln in lines if ln.startswith(f"{updater} ")
                                           and f" {name}(" in ln], 1) if removes_mark(ln))

    app, _ = emmc_with_redboot(make_appliance, package)
    r = app.run("-r", "/volume1", record_progress=True,
                strace=["-e", f"inject={call}:error=EIO:when={k}"])
    assert r.status == 15, r.log_texts()
    assert r.has_log(r"the mark of its backup cannot be removed")
    assert not r.congratulated()
    assert r.progress_sequence[-1] == ("R", -15)
    assert mark_names(app) == ["zImage", "rd.gz", "vendor", "checksum.quor", "rd.bin"]
    flash_mark = app.read(f"{UPDATE_DIR}/b@ckup/.unfinished")
    assert flash_mark is not None and b"mtd_FIS Directory\t" in flash_mark
    assert sorted(app.read(POINTER).decode().splitlines()) == [BACKUP_DIR, f"{UPDATE_DIR}/b@ckup"]

    r = app.run("-r", "/volume1")
    assert r.status == 0, r.log_texts()
    assert r.has_log(r"the boot images are restored from \[/volume1/quorb@ckup\] and verified")
    assert r.has_log(r"the flash is restored from \[.*\] and verified")
    assert app.read_block_file(EMMC_DEV, "/zImage") == NEW["zImage"]
    assert {d: app.read(d) for d in new} == new
    assert app.read(MARK) is None and app.read(POINTER) is None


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
    # The user is told too, with what to do.
    unreached = {"volume away": AWAY_BACKUP, "line cut short": BACKUP_DIR[:-3]}.get(unseen)
    told = {
        "pointer is a directory":
            f"[{POINTER}], which names the backups of unfinished updates, cannot be read: they "
            f"cannot be found, and nothing is written. Make it a readable file again, or remove "
            f"it once no such backup is known to be left, and run the update again.",
        "pointer holds no path":
            f"The backups of unfinished updates cannot be looked for: [{POINTER}] holds the "
            f"line [?garbage], which is no absolute path, and nothing is written. Remove that "
            f"line from [{POINTER}] once no backup of an unfinished update is known to be left, "
            f"and run the update again.",
    }.get(unseen) or (
        f"The backup of an unfinished update in [{unreached}] cannot be reached: "
        f"nothing is written. Mount its volume again and run the update again, or remove that "
        f"line from [{POINTER}] once the backup is known to be gone.")
    assert r.message == f'extramsg="{told}"\n'
    assert not r.congratulated()
    assert app.image_files(BOOT_DEV) == partition
    assert app.read("/dev/mtd0") == loader
    assert app.read(POINTER) == pointer
    assert app.dir_files(where.replace("/volume3", "/volume3.away")) == saved
    assert not app.path("/volume2/quorb@ckup").exists()
