"""The eMMC branch in the fake appliance: the boot images on /dev/sda4 (a real
ext2 image on a loop device), mounted with the mount program at
/tmp/bootmnt, saved, installed, verified once and restored after a failure;
and the eMMC part of the rollback step."""

import pytest

from boot_fixtures import (BACKUP_DIR, CAME_BACK_ONCE, EMMC_DEV, INSTALL_FLAG, MOUNT_POINT,
                           MOUNT_POINT_PLANTS, NEW, OLD, assert_mount_point_of_roots_own,
                           bad_zimage_package, boot_device_layout, build, default_checksum_lines,
                           mount_standin, partition_image, plant_at_mount_point, run_branch)
from planted import USER, plant

P = "P"


def emmc_layout(**kw):
    return boot_device_layout(emmc=True, **kw)


def mounted(r):
    return [m for m in r.mounts_after if m[1] == "/tmp/bootmnt"]


def test_good_run(make_appliance):
    app = build(make_appliance, emmc_layout())
    result, _, r = run_branch(app, "emmc")
    assert result == 0, r.log_texts()
    assert r.progress_sequence == [(P, 10), (P, 20), (P, 30), (P, 40), (P, 50)]
    files = app.image_files(EMMC_DEV)
    lines = default_checksum_lines()
    assert files["zImage"] == NEW["zImage"]
    assert files["rd.bin"] == NEW["rd.bin"]
    assert files["vendor"] == NEW["vendor"]
    assert files["rd.gz"] == OLD["rd.gz"]
    assert files["checksum.quor"] == "".join(
        lines[n] + "\n" for n in ("zImage", "rd.gz", "vendor")).encode()
    assert app.read(f"{BACKUP_DIR}/zImage") == OLD["zImage"]
    assert not mounted(r)
    # no boot lock, no install flag on this branch
    assert r.fifo_writes[INSTALL_FLAG] == b""


def test_failed_verification_restores_and_ends_with_21(make_appliance):
    app = build(make_appliance, emmc_layout(package=bad_zimage_package()))
    result, _, r = run_branch(app, "emmc")
    assert result == 21
    assert r.has_log(r"^\S+:\d+ failed to verify images$")
    files = app.image_files(EMMC_DEV)
    assert files["zImage"] == OLD["zImage"]
    assert files["rd.gz"] == OLD["rd.gz"]
    assert "vendor" not in files
    assert r.progress_sequence == [(P, 10), (P, 20), (P, 30), (P, 40)]
    assert not mounted(r)


def test_failed_verification_with_group_update_restores_nothing(make_appliance):
    app = build(make_appliance, emmc_layout(package=bad_zimage_package()))
    result, _, r = run_branch(app, "emmc", "-g")
    assert result == 21
    assert app.image_files(EMMC_DEV)["zImage"] == NEW["zImage"]
    assert not app.path(BACKUP_DIR).exists()


def test_partition_already_mounted(make_appliance):
    app = build(make_appliance, emmc_layout())
    app.setup_commands += ['mkdir -p "$R/tmp/bootmnt"',
                           f'chroot "$R" /bin/mount {EMMC_DEV} /tmp/bootmnt']
    result, _, r = run_branch(app, "emmc")
    assert result == 0, r.log_texts()
    assert r.has_log(r"^\S+:\d+ root \[/dev/sda4\] is already mounted on \[/tmp/bootmnt\]$")
    assert not r.has_log(r"Fail to mount volume")
    assert app.image_files(EMMC_DEV)["zImage"] == NEW["zImage"]
    # mounted once, unmounted once
    assert not mounted(r)


# Mounts at the mount point that name the partition as their source but do
# not lead to its whole file system, each holding a copy of its files (setup
# lines), and the result of the branch: over a tmpfs the partition is
# mounted; over a mount of the partition itself the kernel mounts it no
# second time, and the branch ends there.
LOOKALIKES = {
    "a tmpfs named /dev/sda4": ([
        f'mkdir -p "$R{MOUNT_POINT}" "$W/part"',
        f'mount -o ro "$R{EMMC_DEV}" "$W/part"',
        f'mount -t tmpfs {EMMC_DEV} "$R{MOUNT_POINT}"',
        f'cp -a "$W/part/." "$R{MOUNT_POINT}/"',
        'umount "$W/part"'], 0),
    "a directory of the partition bound there": ([
        f'mkdir -p "$R{MOUNT_POINT}" "$R/tmp/whole"',
        f'chroot "$R" /bin/mount {EMMC_DEV} /tmp/whole',
        'mkdir "$R/tmp/whole/copy"',
        'cp "$R/tmp/whole/zImage" "$R/tmp/whole/rd.gz" "$R/tmp/whole/checksum.quor" '
        '"$R/tmp/whole/copy/"',
        f'chroot "$R" /bin/mount --bind /tmp/whole/copy {MOUNT_POINT}'], 21),
}


@pytest.mark.parametrize("lookalike", list(LOOKALIKES))
def test_mount_that_only_names_the_partition_is_not_taken_for_it(make_appliance, lookalike):
    # What a mount names as its source is any text its maker chose: only a
    # mount whose device number is the partition's, with its root, is the
    # partition. Nothing is installed into another.
    app = build(make_appliance, emmc_layout())
    setup, expected = LOOKALIKES[lookalike]
    app.setup_commands += setup
    app.teardown_commands.append(f'cat "$R{MOUNT_POINT}/zImage" >"$W/lookalike.zImage"')
    result, _, r = run_branch(app, "emmc")
    assert result == expected, r.log_texts()
    assert not r.has_log(r"is already mounted on")
    # The lookalike holds what it held, and is the top mount again.
    assert (app.work / "lookalike.zImage").read_bytes() == OLD["zImage"]
    assert len(mounted(r)) == 1
    files = app.image_files(EMMC_DEV)
    if expected == 0:
        assert (files["zImage"], files["rd.bin"]) == (NEW["zImage"], NEW["rd.bin"])
    else:
        assert r.has_log(r"^\S+:\d+ Fail to mount volume \[/dev/sda4\] on \[/tmp/bootmnt\]$")
        assert r.progress_sequence == []
        assert (files["zImage"], files["copy/zImage"]) == (OLD["zImage"], OLD["zImage"])
        assert "rd.bin" not in files and "copy/rd.bin" not in files
        assert not app.path(BACKUP_DIR).exists()


@pytest.mark.parametrize("kind", MOUNT_POINT_PLANTS)
def test_whatever_stands_at_the_mount_point_does_not_stop_the_branch(make_appliance, kind):
    app = build(make_appliance, emmc_layout())
    left_alone = plant_at_mount_point(app, kind)
    result, _, r = run_branch(app, "emmc")
    assert result == 0, r.log_texts()
    assert app.image_files(EMMC_DEV)["zImage"] == NEW["zImage"]
    assert not mounted(r)
    left_alone()


def test_failed_mount_ends_with_21_and_installs_nothing(make_appliance):
    lay = emmc_layout()
    lay.block_devices = {}
    app = build(make_appliance, lay)
    result, _, r = run_branch(app, "emmc")
    assert result == 21
    assert r.has_log(r"^\S+:\d+ Fail to mount volume \[/dev/sda4\] on \[/tmp/bootmnt\]$")
    assert r.progress_sequence == []
    assert sorted(p.name for p in app.path("/tmp/bootmnt").iterdir()) == []
    assert not app.path(BACKUP_DIR).exists()


def test_small_update_is_not_verified_against_the_old_checksum_file(make_appliance):
    app = build(make_appliance, emmc_layout())
    result, _, r = run_branch(app, "emmc", "-r", "/volume1")
    assert result == 0, r.log_texts()
    files = app.image_files(EMMC_DEV)
    assert files["zImage"] == NEW["zImage"]
    assert files["checksum.quor"] == partition_image().files["checksum.quor"].encode()
    assert r.progress_sequence == [(P, 10), (P, 20), (P, 30), (P, 40), (P, 50)]


def test_rollback_puts_the_saved_images_back(make_appliance):
    app = build(make_appliance, emmc_layout())
    result, _, r = run_branch(app, "emmc-rollback")
    assert result == 0, r.log_texts()
    files = app.image_files(EMMC_DEV)
    assert files["zImage"] == OLD["zImage"]
    assert files["rd.gz"] == OLD["rd.gz"]
    assert "vendor" not in files
    assert r.has_log(r"Copying file \[/volume1/quorb@ckup/zImage\] as \[/tmp/bootmnt/zImage\], "
                     r"result\[0\]")
    assert r.has_log(r"Removing file \[/tmp/bootmnt/vendor\], result\[0\]")
    assert not mounted(r)


def test_user_cannot_swap_the_mount_point_for_a_link_before_the_mount(make_appliance):
    # The user's directory comes back after the clear, and just before the
    # mount the user (in the mount program's place) tries to exchange what
    # stands at the name for a link to another directory: the mount point is
    # by then root's own in the sticky /tmp, so the exchange fails.
    app = build(make_appliance, emmc_layout())
    left_alone = plant(app, MOUNT_POINT, "another user's directory tree")
    app.setup_commands += mount_standin(
        f'if [ "$*" = "{EMMC_DEV} {MOUNT_POINT}" ]; then\n'
        f"  setpriv --reuid={USER} --regid={USER} --clear-groups sh -c "
        f"'mv {MOUNT_POINT} {MOUNT_POINT}.user && ln -s /tmp/elsewhere {MOUNT_POINT}' "
        "2>/dev/null\n"
        f"  stat -c '%F %u' {MOUNT_POINT} >>/run/mount.seen\n"
        "fi\n")
    result, _, r = run_branch(app, "emmc", strace=CAME_BACK_ONCE)
    assert app.read("/run/mount.seen") == b"directory 0\n"
    assert result == 0, r.log_texts()
    assert app.image_files(EMMC_DEV)["zImage"] == NEW["zImage"]
    assert not app.path(f"{MOUNT_POINT}.user").exists()
    assert_mount_point_of_roots_own(app)
    assert not mounted(r)
    left_alone()


@pytest.mark.parametrize("mode, at", [
    pytest.param("emmc", 1, id="the branch's mount"),
    pytest.param("emmc-rollback", 2, id="the rollback's mount"),
])
def test_mount_that_lands_elsewhere_is_undone(make_appliance, mode, at):
    # The mount program answers success but put the partition on another
    # directory (as a mount through a link would): nothing is read from or
    # written to the bare mount point, and that mount goes again.
    app = build(make_appliance, emmc_layout())
    app.setup_commands += mount_standin(
        f'if [ "$*" = "{EMMC_DEV} {MOUNT_POINT}" ]; then\n'
        "  n=$(($(cat /run/mount.count 2>/dev/null || echo 0) + 1)); echo $n >/run/mount.count\n"
        f"  if [ $n = {at} ]; then\n"
        "    mkdir -p /tmp/elsewhere\n"
        f"    exec /usr/bin/mount.real {EMMC_DEV} /tmp/elsewhere\n"
        "  fi\n"
        "fi\n")
    result, _, r = run_branch(app, mode)
    assert not [m for m in r.mounts_after if m[1] in (MOUNT_POINT, "/tmp/elsewhere")]
    assert list(app.path(MOUNT_POINT).iterdir()) == []
    assert r.has_log(r"^\S+:\d+ the mount table does not show \[/dev/sda4\] mounted on "
                     r"\[/tmp/bootmnt\]: what the mount made is unmounted$")
    files = app.image_files(EMMC_DEV)
    if mode == "emmc":
        assert result == 21
        assert r.progress_sequence == []
        assert files["zImage"] == OLD["zImage"]
        assert not app.path(BACKUP_DIR).exists()
    else:
        # The branch went through; the rollback put nothing back.
        assert result == 0, r.log_texts()
        assert files["zImage"] == NEW["zImage"]
        assert app.read(f"{BACKUP_DIR}/zImage") == OLD["zImage"]
