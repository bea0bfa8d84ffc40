"""The boot-device branch in the fake appliance: the boot images on
/dev/quorboot2 (a real ext2 image on a loop device) are saved, installed with
their checksum lines, verified after a fresh mount, and restored."""

import pytest

import os

from boot_fixtures import (BACKUP_DIR, BOOT_DEV, CAME_BACK_ONCE, EMMC_DEV, INSTALL_FLAG,
                           KEEPS_COMING_BACK, MOUNT_POINT, MOUNT_POINT_PLANTS,
                           MOUNT_POINT_REFUSALS, NEW, NEXT_COMMON_END, NEXT_ROLLBACK, OLD,
                           assert_mount_point_of_roots_own, boot_device_layout, build,
                           cksum_failing_first, cp_standin, default_checksum_lines,
                           install_flag_sequence, left_mounted, package_checksum,
                           partition_image, plant_at_mount_point, run_branch,
                           user_working_at_mount_point, user_working_in,
                           users_mount_at_mount_point)
from planted import plant

P = "P"
GOOD_PROGRESS = [(P, 10), (P, 30), (P, 40), (P, 60), (P, 70), (P, 80), (P, 100)]


def partition(app):
    files = app.image_files(BOOT_DEV)
    return files


def not_mounted(r):
    return all(m != "/tmp/bootmnt" for _, m in r.mounts_after)


def test_good_run(make_appliance):
    app = build(make_appliance, boot_device_layout())
    # A backup left by an earlier run for an image that the partition does
    # not have must not survive.
    app.write(f"{BACKUP_DIR}/vendor", b"stale vendor of an earlier run")
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (0, NEXT_COMMON_END), r.log_texts()
    assert r.progress_sequence == GOOD_PROGRESS
    # mount, unmount before the verification, mount, unmount in the
    # boot-loader step
    assert r.fifo_writes[INSTALL_FLAG] == install_flag_sequence(2)
    lines = default_checksum_lines()
    assert partition(app) == {
        "zImage": NEW["zImage"], "rd.bin": NEW["rd.bin"], "vendor": NEW["vendor"],
        "rd.gz": OLD["rd.gz"],
        # the lines of the installed rows, in table order, and nothing else
        "checksum.quor": (lines["zImage"] + "\n" + lines["rd.gz"] + "\n" + lines["vendor"]
                          + "\n").encode(),
    }
    assert app.read(f"{BACKUP_DIR}/zImage") == OLD["zImage"]
    assert app.read(f"{BACKUP_DIR}/rd.gz") == OLD["rd.gz"]
    assert app.read(f"{BACKUP_DIR}/vendor") is None
    assert not_mounted(r)
    assert r.has_log(r"file \[RedBoot\.msys\] not included in the patch package, "
                     r"skipping uboot update")


@pytest.mark.parametrize("kind", MOUNT_POINT_PLANTS)
def test_whatever_stands_at_the_mount_point_does_not_stop_the_branch(make_appliance, kind):
    # Anyone may write /tmp: what stands at the fixed name of the mount point
    # is removed without being followed, and the branch goes on; the
    # system's own directory is used as it is.
    app = build(make_appliance, boot_device_layout())
    left_alone = plant_at_mount_point(app, kind)
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (0, NEXT_COMMON_END), r.log_texts()
    assert partition(app)["zImage"] == NEW["zImage"]
    assert not_mounted(r)
    left_alone()
    assert r.has_log(r"removed what stood at the mount point \[/tmp/bootmnt\]") == (
        kind != "root's empty directory")


@pytest.mark.parametrize("kind", ["another user's directory tree", "link to a directory"])
def test_entry_that_comes_back_after_the_clear_is_cleared_again(make_appliance, kind):
    # The user's entry stands again when the run looks after clearing it:
    # it is cleared again, and the partition is mounted only on a directory
    # the run made itself. (-r: one mount, no remount for a verification.)
    app = build(make_appliance, boot_device_layout())
    left_alone = plant(app, MOUNT_POINT, kind)
    result, nxt, r = run_branch(app, "boot", "-r", "/volume1", strace=CAME_BACK_ONCE)
    assert (result, nxt) == (0, NEXT_COMMON_END), r.log_texts()
    assert partition(app)["zImage"] == NEW["zImage"]
    assert len([t for t in r.log_texts()
                if t.endswith("removed what stood at the mount point [/tmp/bootmnt]")]) == 2
    assert_mount_point_of_roots_own(app)
    assert not_mounted(r)
    left_alone()


def test_entry_that_changes_kind_while_it_is_cleared_is_looked_at_again(make_appliance):
    # A user's file at the mount point answers the first removal as a
    # directory would (EISDIR), and the removal of a directory then meets a
    # file (ENOTDIR): the clear looks again and removes what stands there.
    app = build(make_appliance, boot_device_layout())
    left_alone = plant(app, MOUNT_POINT, "regular file")
    result, nxt, r = run_branch(app, "boot", "-r", "/volume1",
                                strace=["-e", "inject=unlinkat:error=EISDIR:when=1"])
    assert (result, nxt) == (0, NEXT_COMMON_END), r.log_texts()
    assert partition(app)["zImage"] == NEW["zImage"]
    assert r.has_log(r"removed what stood at the mount point \[/tmp/bootmnt\]")
    assert_mount_point_of_roots_own(app)
    assert not_mounted(r)
    left_alone()


@pytest.mark.parametrize("branch", ["boot", "emmc"])
@pytest.mark.parametrize("cause", list(MOUNT_POINT_REFUSALS))
def test_refused_mount_point_stops_the_branch_and_tells_the_user(make_appliance, branch, cause):
    # What a local user keeps at the mount point fails the mount: nothing
    # is mounted, saved or installed, what the user put there stays, and the
    # user of the appliance is told what stands in the way. No mkdir ran.
    app = build(make_appliance, boot_device_layout(emmc=branch == "emmc"))
    dev = BOOT_DEV if branch == "boot" else EMMC_DEV
    strace = None
    if cause == "another user's mount":
        app.setup_commands += users_mount_at_mount_point()
        app.setup_commands.append(f'echo kept >"$R{MOUNT_POINT}/f"')
        app.teardown_commands.append(f'cat "$R{MOUNT_POINT}/f" >"$W/users.f"')
        left_alone = None
    else:
        left_alone = plant(app, MOUNT_POINT, "another user's directory tree")
        strace = KEEPS_COMING_BACK
    logged, told = MOUNT_POINT_REFUSALS[cause]
    result, nxt, r = run_branch(app, branch, strace=strace)
    assert (result, nxt) == (21, NEXT_COMMON_END), r.log_texts()
    assert r.has_log(rf"^\S+:\d+ {logged}$")
    assert r.message == f'extramsg="{told}"\n'
    assert not r.has_log(r"failed to mkdir|Fail to make directory")
    assert r.has_log(r"^\S+:\d+ fail to unlock boot partition$") == (branch == "boot")
    assert r.progress_sequence == []
    assert r.fifo_writes[INSTALL_FLAG] == (install_flag_sequence(1) if branch == "boot" else b"")
    assert app.image_files(dev)["zImage"] == OLD["zImage"]
    assert not app.path(BACKUP_DIR).exists()
    if left_alone is None:
        assert (app.work / "users.f").read_bytes() == b"kept\n"
        assert [m for m in r.mounts_after if m[1] == MOUNT_POINT] == [("tmpfs", MOUNT_POINT)]
    else:
        assert os.stat(app.path(MOUNT_POINT)).st_uid == 1000
        assert app.read(f"{MOUNT_POINT}/a/b/f") == b"x"
        assert not_mounted(r)
        left_alone()


@pytest.mark.parametrize("how", ["left mounted", "left mounted, a user working in it",
                                 "a user starts working in it"])
def test_partition_left_mounted_or_kept_busy_does_not_stop_the_branch(make_appliance, how):
    # A run killed before its unmount leaves the partition mounted; a user
    # may work in it, from before the run or from a moment during it. The
    # partition is mounted afresh where it can be unmounted and used as it
    # is where it is busy; the unmount before the verification detaches it
    # when busy, so that the verification's mount is a fresh one.
    app = build(make_appliance, boot_device_layout())
    if how.startswith("left mounted"):
        app.setup_commands += left_mounted(BOOT_DEV)
    if how == "left mounted, a user working in it":
        app.setup_commands += user_working_at_mount_point()
    if how == "a user starts working in it":
        # As the backup step saves zImage, between the run's mount and the
        # unmount before the verification.
        app.setup_commands += cp_standin(
            f'if [ "$1 $2 $3" = "-f -- {MOUNT_POINT}/zImage" ]; then\n'
            f"{user_working_in(MOUNT_POINT)}"
            "fi\n")
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (0, NEXT_COMMON_END), r.log_texts()
    assert r.progress_sequence == GOOD_PROGRESS
    assert r.fifo_writes[INSTALL_FLAG] == install_flag_sequence(2)
    files = partition(app)
    assert (files["zImage"], files["rd.bin"]) == (NEW["zImage"], NEW["rd.bin"])
    assert app.read(f"{BACKUP_DIR}/zImage") == OLD["zImage"]
    assert not_mounted(r)
    left = r"^\S+:\d+ \[/dev/quorboot2\] was left mounted on \[/tmp/bootmnt\]: unmounted, " \
        r"to be mounted again$"
    used = r"^\S+:\d+ \[/dev/quorboot2\] is mounted on \[/tmp/bootmnt\] already and in use " \
        r"\(busy\): used as it is$"
    detached = r"^\S+:\d+ \[/dev/quorboot2\] on \[/tmp/bootmnt\] is in use \(busy\): detached " \
        r"from there, it stays with the processes that use it$"
    assert r.has_log(left) == (how == "left mounted")
    assert r.has_log(used) == (how == "left mounted, a user working in it")
    assert r.has_log(detached) == (how != "left mounted")
    assert r.message is None


def test_mount_that_the_mount_table_does_not_show_is_not_used(make_appliance):
    # The mount call answers success but nothing lands on the mount point:
    # nothing is read from or written into the bare directory.
    app = build(make_appliance, boot_device_layout())
    result, nxt, r = run_branch(app, "boot", strace=["-e", "inject=mount:retval=0"])
    assert list(app.path(MOUNT_POINT).iterdir()) == []
    assert not app.path(BACKUP_DIR).exists()
    assert partition(app)["zImage"] == OLD["zImage"]
    assert (result, nxt) == (21, NEXT_COMMON_END), r.log_texts()
    assert r.has_log(r"^\S+:\d+ the mount table does not show \[/dev/quorboot2\] mounted on "
                     r"\[/tmp/bootmnt\]: what the mount made is unmounted$")
    assert r.has_log(r"^\S+:\d+ fail to unlock boot partition$")
    assert r.progress_sequence == []
    assert r.fifo_writes[INSTALL_FLAG] == install_flag_sequence(1)


@pytest.mark.parametrize("branch", ["boot", "emmc"])
@pytest.mark.parametrize("how", ["root's directory that others may write", "umask 000"])
def test_mount_point_of_the_systems_own_is_put_right(make_appliance, branch, how):
    # Both branches. Another program of the appliance may have made the
    # mount point under a permissive umask, and the run itself may start
    # under one: the directory is used with mode 0755, never refused. (-g:
    # the backup directory's own mode under umask 000 is not what this is
    # about.)
    app = build(make_appliance, boot_device_layout(emmc=branch == "emmc"))
    inode = None
    if how == "umask 000":
        app.setup_commands.append("umask 000")
    else:
        app.path(MOUNT_POINT).mkdir()
        os.chmod(app.path(MOUNT_POINT), 0o777)
        inode = os.stat(app.path(MOUNT_POINT)).st_ino
    result, _, r = run_branch(app, branch, "-g")
    assert result == 0, r.log_texts()
    dev = BOOT_DEV if branch == "boot" else "/dev/sda4"
    assert app.image_files(dev)["zImage"] == NEW["zImage"]
    assert_mount_point_of_roots_own(app, inode)
    assert not r.has_log(r"removed what stood at the mount point")
    assert not [m for m in r.mounts_after if m[1] == MOUNT_POINT]


def test_package_without_ramdisk(make_appliance):
    package = {"zImage": NEW["zImage"],
               "checksum.quor": package_checksum(default_checksum_lines())}
    app = build(make_appliance, boot_device_layout(package=package))
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (19, NEXT_COMMON_END)
    assert r.has_log(r"^\S+:\d+ Lake of rd\.bin for upgrade$")
    assert r.progress_sequence == [(P, 10)]
    assert partition(app)["zImage"] == OLD["zImage"]
    assert r.fifo_writes[INSTALL_FLAG] == install_flag_sequence(1)
    assert not_mounted(r)


def test_missing_checksum_line_restores_the_old_images(make_appliance):
    lines = default_checksum_lines()
    del lines["vendor"]
    package = dict(NEW, **{"checksum.quor": package_checksum(lines)})
    app = build(make_appliance, boot_device_layout(package=package))
    app.write(f"{BACKUP_DIR}/vendor", b"stale vendor of an earlier run")
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (16, NEXT_COMMON_END)
    assert r.has_log(r"Fail to get checksum\. \[/bin/grep -i -e 'vendor' -- checksum\.quor")
    assert r.has_log(r"failed to install images")
    files = partition(app)
    assert files["zImage"] == OLD["zImage"]
    assert files["rd.gz"] == OLD["rd.gz"]
    # The partition had no vendor image before: none after, and the stale
    # backup was not taken for one.
    assert "vendor" not in files
    assert files["checksum.quor"] == partition_image().files["checksum.quor"].encode()
    assert r.progress_sequence == [(P, 10), (P, 30), (P, 40)]
    assert not_mounted(r)


def test_image_that_does_not_fit_leaves_every_file_whole(make_appliance):
    # The kernel is installed, then the vendor image fills the partition
    # halfway through: each file stays wholly old or wholly new, the restore
    # puts the old ones back and no temp file is left on the partition.
    new = dict(NEW, vendor=b"V" * (3 << 20))
    package = dict(new, **{"checksum.quor": package_checksum(default_checksum_lines(new))})
    app = build(make_appliance, boot_device_layout(package=package))
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (16, NEXT_COMMON_END), r.log_texts()
    assert r.has_log(r"file \[/tmp/bootmnt/zImage\] process done")
    assert r.has_log(r"fail to install patch\.")
    assert r.has_log(r"Copying file \[/volume1/quorb@ckup/zImage\] as \[/tmp/bootmnt/zImage\], "
                     r"result\[0\]")
    # rd.bin, installed under its file name beside the partition name rd.gz,
    # was saved as absent and is removed again.
    assert r.has_log(r"Removing file \[/tmp/bootmnt/rd\.bin\], result\[0\]")
    assert partition(app) == dict(
        OLD, **{"checksum.quor": partition_image().files["checksum.quor"].encode()})
    assert not_mounted(r)


def test_verification_fails_four_times_then_passes(make_appliance):
    app = build(make_appliance, boot_device_layout())
    app.setup_commands += cksum_failing_first(4)
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (0, NEXT_COMMON_END)
    assert [t.split(" ", 1)[1] for t in r.log_texts() if "failed to verify images" in t] == [
        f"failed to verify images, retry {n}" for n in range(4)]
    assert r.progress_sequence == [(P, 10), (P, 30), (P, 40)] + [(P, 60)] * 5 + [
        (P, 70), (P, 80), (P, 100)]
    # first mount, five remounts, each unmounted again
    assert r.fifo_writes[INSTALL_FLAG] == install_flag_sequence(6)
    assert partition(app)["zImage"] == NEW["zImage"]


def test_verification_fails_five_times(make_appliance):
    lines = default_checksum_lines()
    crc, rest = lines["zImage"].split(" ", 1)
    lines["zImage"] = f"{int(crc) ^ 1} {rest}"
    package = dict(NEW, **{"checksum.quor": package_checksum(lines)})
    app = build(make_appliance, boot_device_layout(package=package))
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (21, NEXT_ROLLBACK)
    assert len([t for t in r.log_texts() if "failed to verify images, retry" in t]) == 5
    files = partition(app)
    assert files["zImage"] == OLD["zImage"]
    assert files["rd.gz"] == OLD["rd.gz"]
    assert "vendor" not in files
    assert r.progress_sequence == [(P, 10), (P, 30), (P, 40)] + [(P, 60)] * 5
    assert r.fifo_writes[INSTALL_FLAG] == install_flag_sequence(6)
    assert not_mounted(r)


def test_small_update_installs_once_without_verifying(make_appliance):
    app = build(make_appliance, boot_device_layout())
    # No verification: even a cksum that always fails changes nothing.
    app.setup_commands += cksum_failing_first(1000)
    result, nxt, r = run_branch(app, "boot", "-r", "/volume1")
    assert (result, nxt) == (0, NEXT_COMMON_END)
    assert r.progress_sequence == GOOD_PROGRESS
    files = partition(app)
    assert files["zImage"] == NEW["zImage"]
    assert files["vendor"] == NEW["vendor"]
    # no checksum lines gathered: the partition keeps its checksum file
    assert files["checksum.quor"] == partition_image().files["checksum.quor"].encode()
    assert not r.has_log(r"checksum generated by")
    assert app.read(f"{BACKUP_DIR}/zImage") == OLD["zImage"]
    assert r.fifo_writes[INSTALL_FLAG] == install_flag_sequence(1)


def test_group_update_gives_up_at_the_first_failed_verification(make_appliance):
    lines = default_checksum_lines()
    lines["zImage"] = lines["zImage"].replace(f" {len(NEW['zImage'])} ", " 1 ", 1)
    package = dict(NEW, **{"checksum.quor": package_checksum(lines)})
    app = build(make_appliance, boot_device_layout(package=package))
    result, nxt, r = run_branch(app, "boot", "-g")
    assert (result, nxt) == (21, NEXT_COMMON_END)
    assert [t for t in r.log_texts() if "failed to verify images" in t][-1].endswith("retry 0")
    # no backup, nothing restored
    assert not app.path(BACKUP_DIR).exists()
    assert partition(app)["zImage"] == NEW["zImage"]
    assert r.progress_sequence == [(P, 10), (P, 30), (P, 40), (P, 60)]
    assert r.fifo_writes[INSTALL_FLAG] == install_flag_sequence(2)
    assert not_mounted(r)


@pytest.mark.parametrize("volume", ["/volume1", "/volume1/it's", "/volume1/-x"])
def test_volume_names_stay_one_shell_word(make_appliance, volume):
    lay = boot_device_layout()
    lay.volumes = {volume: None}
    app = build(make_appliance, lay)
    result, _, r = run_branch(app, "boot", "-v", volume)
    assert result == 0, r.log_texts()
    assert app.read(f"{volume}/quorb@ckup/zImage") == OLD["zImage"]


def test_image_on_the_partition_that_cannot_be_saved_stops_the_branch(make_appliance):
    # "vendor" is not required, but the partition has one (here a directory,
    # which cp does not copy): without a saved copy a restore would delete
    # it, so the backup fails.
    files = dict(OLD, **{"vendor/keep": b"vendor data of the appliance"})
    app = build(make_appliance, boot_device_layout(partition=partition_image(files)))
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (15, NEXT_COMMON_END)
    assert r.has_log(r"^\S+:\d+ fail to backup images\. cp -f -- '/tmp/bootmnt/vendor' ")
    assert r.progress_sequence == [(P, 10), (P, 30)]
    assert app.read_block_file(BOOT_DEV, "/vendor/keep") == b"vendor data of the appliance"
    assert app.read_block_file(BOOT_DEV, "/zImage") == OLD["zImage"]
