"""The boot-loader step of boot-device systems, at the end of the boot-device
branch: the package's RedBoot.msys against the flash partition that
/proc/mtd names "u-boot" (a flash file of the MTD stand-in)."""

import os
import shutil
import zlib

import pytest

from planted import run_held_once
from boot_fixtures import (BACKUP_DIR, DRIVER, ERASE_SIZE, FLASH_SIZE, NEW, NEW_LOADER,
                           NEXT_COMMON_END, NEXT_CONTINUE, OLD_LOADER, boot_device_layout, build,
                           default_checksum_lines, flash_with, mark_names, mtd_table,
                           package_checksum, run_branch)

P = "P"
SAVED = f"{BACKUP_DIR}/RedBoot.msys"


def loader_package(image: bytes) -> dict:
    return dict(NEW, **{"RedBoot.msys": image,
                        "checksum.quor": package_checksum(default_checksum_lines())})


def layout(image=NEW_LOADER, **kw):
    return boot_device_layout(package=loader_package(image), **kw)


def flash(app, dev="/dev/mtd0"):
    return app.read(dev)


def test_changed_image_is_written(make_appliance):
    app = build(make_appliance, layout())
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (0, NEXT_COMMON_END), r.log_texts()
    assert flash(app) == flash_with(NEW_LOADER)
    assert r.has_log(r"^UpdMTDWithSpecifiedPatchInfo: Finish updating \[u-boot\]$")
    # The old boot loader's copy stays marked with the boot images until the
    # run lets them all go at its good end (which this branch never reaches).
    assert app.read(SAVED) == flash_with(OLD_LOADER)
    assert {"RedBoot.msys", "zImage", "rd.gz"} <= set(mark_names(app))
    assert r.progress_sequence[-3:] == [(P, 70), (P, 80), (P, 100)]


def test_flash_checksum_that_prints_nothing_writes_the_image(make_appliance):
    # cksum of /dev/mtd0 prints nothing: the image cannot be told equal to
    # the flash, so it is written and verified (the run goes on with 0).
    app = build(make_appliance, layout())
    app.setup_commands += [
        'cp "$R/usr/bin/cksum" "$R/usr/bin/cksum.real"',
        'printf \'#!/bin/sh\\n[ "$1" = /dev/mtd0 ] && exit 1\\n'
        'exec /usr/bin/cksum.real "$@"\\n\' >"$R/usr/bin/cksum"']
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (0, NEXT_COMMON_END), r.log_texts()
    assert flash(app) == flash_with(NEW_LOADER)
    assert r.has_log(r"Fail to get checksum")
    assert r.has_log(r"^UpdMTDWithSpecifiedPatchInfo: Finish updating \[u-boot\]$")


def test_directories_at_the_old_scratch_names_are_in_nobodys_way(make_appliance):
    # Any local user can make these: the images are installed and verified
    # and the boot loader compared and written all the same.
    app = build(make_appliance, layout())
    for name in ("checksum.quor.tmp", "imgbuff.tmp"):
        app.write(f"/tmp/{name}/keep", "someone's")
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (0, NEXT_COMMON_END), r.log_texts()
    assert flash(app) == flash_with(NEW_LOADER)


def test_partition_found_on_the_third_line(make_appliance):
    # The comparison reads /dev/mtd0; the write goes to the device named
    # "u-boot".
    lay = layout(mtd=mtd_table("RedBoot", "zImage", "u-boot"),
                 flash={"/dev/mtd0": flash_with(OLD_LOADER), "/dev/mtd1": flash_with(b""),
                        "/dev/mtd2": flash_with(OLD_LOADER)})
    app = build(make_appliance, lay)
    result, _, r = run_branch(app, "boot")
    assert result == 0, r.log_texts()
    assert flash(app, "/dev/mtd2") == flash_with(NEW_LOADER)
    assert flash(app, "/dev/mtd0") == flash_with(OLD_LOADER)


@pytest.mark.parametrize("case, lay_kw, logged", [
    ("unchanged image", {"image": OLD_LOADER},
     r"^Skipping RedBoot\.msys due to the checksum matches$"),
    ("flag on the command line",
     {"cmdline": "console=ttyS0 quiet foo_skip_uboot_upd_bar\n"},
     r"^\S+:\d+ skip_uboot_upd Flag found, skipping uboot update"),
    ("no u-boot partition", {"mtd": mtd_table("RedBoot", "uboot", "u-boot2")},
     r"^\S+:\d+ FillupPatchInfoWithSpecifiedMTD\(\d+\): u-boot not found in system MTD devices\.$"),
])
def test_skips(make_appliance, case, lay_kw, logged):
    app = build(make_appliance, layout(**lay_kw))
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (0, NEXT_COMMON_END), case
    assert r.has_log(logged), (case, r.log_texts())
    assert flash(app) == flash_with(OLD_LOADER), case
    assert not r.has_log(r"Try to Erase MTD Partition"), case
    assert app.read(SAVED) is None


def test_three_failed_writes_restore_the_saved_copy(make_appliance):
    app = build(make_appliance, layout(mtd_sim={"fail.write.mtd0": "1,2,3"}))
    result, nxt, r = run_branch(app, "boot")
    # The old boot loader is back: the run goes on with its result unchanged.
    assert (result, nxt) == (0, NEXT_COMMON_END), r.log_texts()
    assert flash(app) == flash_with(OLD_LOADER)
    assert r.has_log(r"fail to patch new binaries, rolling back!!")
    assert r.has_log(r"Try to Update \[/dev/mtd0\] 3 counts failed \.\.\.")
    # three attempts with the new image, then the saved copy, written the
    # same way, at its first attempt
    assert [t.rsplit(" ", 1)[1] for t in r.log_texts() if "Try to Erase" in t] == [
        "[0/3]...", "[1/3]...", "[2/3]...", "[0/3]..."]
    assert app.read(SAVED) is None


def test_failed_write_back_ends_with_21_and_keeps_the_saved_copy(make_appliance):
    app = build(make_appliance, layout(mtd_sim={"fail.write.mtd0": "1,2,3,4,5,6"}))
    result, nxt, r = run_branch(app, "boot")
    assert (result, nxt) == (21, NEXT_CONTINUE)
    assert r.has_log(r"fail to roll back uboot")
    assert r.has_log(r"^\S+:\d+ failed to Update Uboot in MTD$")
    assert app.read(SAVED) == flash_with(OLD_LOADER)
    assert r.progress_sequence[-1] == (P, 100)


def test_group_update_makes_no_saved_copy(make_appliance):
    app = build(make_appliance, layout(mtd_sim={"fail.write.mtd0": "1,2,3"}))
    result, nxt, r = run_branch(app, "boot", "-g")
    assert (result, nxt) == (21, NEXT_CONTINUE)
    assert not app.path(SAVED).exists()
    assert r.has_log(r"^\S+:\d+ failed to Update Uboot in MTD$")


TRACE = "/dev/mtd.trace"


def sim_text(**keys) -> str:
    return "".join(f"{k}={v}\n" for k, v in dict({"erasesize": str(ERASE_SIZE)}, **keys).items())


def first_write_op(make_appliance) -> int:
    """The number of the boot loader's first write among the emulated
    operations of a clean run: a kill there comes right after the erase."""
    app = build(make_appliance, layout(mtd_sim={"trace": TRACE}))
    result, _, r = run_branch(app, "boot")
    assert result == 0, r.log_texts()
    ops = app.read(TRACE).decode().splitlines()
    return next(i for i, op in enumerate(ops, 1) if op.startswith("write mtd0 "))


@pytest.mark.parametrize("second_sim, expect", [
    # The second run can write: the saved copy goes back, verifies, then
    # the new boot loader is written and nothing is left over.
    ({}, 0),
    # The second run cannot write: it must neither take the erased flash
    # for the old boot loader nor lose the only copy of it.
    ({"fail.write.mtd0": ",".join(str(k) for k in range(1, 13))}, 21),
])
def test_run_cut_off_after_the_erase(make_appliance, second_sim, expect):
    kill = first_write_op(make_appliance)
    app = build(make_appliance, layout(mtd_sim={"kill": str(kill)}))
    r = app.run("boot", program=DRIVER, record_progress=True)
    assert r.status != 0 and "result=" not in r.stdout
    assert flash(app) == b"\xff" * FLASH_SIZE
    assert app.read(SAVED) == flash_with(OLD_LOADER)
    assert "RedBoot.msys" in mark_names(app)

    app.write("/dev/mtd.sim", sim_text(**second_sim))
    result, _, r = run_branch(app, "boot")
    assert result == expect, r.log_texts()
    assert r.has_log(r"found the saved boot loader of an unfinished update in "
                     r"\[/volume1/quorb@ckup\]: restoring it")
    if expect == 0:
        assert r.has_log(r"the boot loader is restored from \[/volume1/quorb@ckup/RedBoot\.msys\] "
                         r"and verified")
        assert flash(app) == flash_with(NEW_LOADER)
        # the boot images of this run and its own copy of the boot loader
        # stay marked together until a run ends well
        assert app.read(SAVED) == flash_with(OLD_LOADER)
        assert {"RedBoot.msys", "zImage", "rd.gz"} <= set(mark_names(app))
    else:
        assert r.has_log(r"fail to restore the boot loader of an unfinished update; the saved "
                         r"copy \[/volume1/quorb@ckup/RedBoot\.msys\] is kept")
        assert app.read(SAVED) == flash_with(OLD_LOADER)
        assert "RedBoot.msys" in mark_names(app)


# ---- quorb@ckup exchanged after its check -------------------------------------------
#
# Anyone who may write the volume's root may rename what stands in it. The
# run that puts the boot loader back is held (strace stops it with SIGSTOP)
# at one of three moments, root's marked quorb@ckup is set aside, a user's
# copy of it takes its name, and the run goes on. The user's copy holds a
# forged boot loader with the size and CRC-32 of the saved one, so its mark
# cannot tell them apart: only the directory and the file held since the
# check can.

FORGED_DIR = "/volume1/forged"
SET_ASIDE = "/volume1/set-aside"
FORGED_LOADER = b"\x27forged loader!"

# Where the run is held, after the restore is announced: a predicate on a
# line of a probe run's trace, and whether the hold comes after that call
# (True) or after the call before it (False).
HOLDS = {
    "before the saved copy is checked":
        (lambda ln: "found the saved boot loader of an unfinished update" in ln, True),
    "before the saved copy is opened":
        (lambda ln: "openat(" in ln and '"RedBoot.msys", O_RDONLY' in ln, False),
    "between the copy's check and its write":
        (lambda ln: "Try to Erase MTD Partition" in ln, True),
}


def cut_with_forged_copy(app, kill: int) -> None:
    """A first run killed after the boot loader's erase, and beside root's
    quorb@ckup a user's copy of it whose saved boot loader is forged."""
    from test_flash_backup_planted import with_crc
    for p in (FORGED_DIR, SET_ASIDE, BACKUP_DIR):
        shutil.rmtree(app.path(p), ignore_errors=True)
    app.path("/etc/quorupdate.unfinished").unlink(missing_ok=True)
    app.write("/dev/mtd0", flash_with(OLD_LOADER))
    app.write("/dev/mtd.sim", sim_text(kill=str(kill)))
    r = app.run("boot", program=DRIVER)
    assert r.status != 0 and "result=" not in r.stdout
    assert "RedBoot.msys" in mark_names(app)
    app.write("/dev/mtd.sim", sim_text())
    shutil.copytree(app.path(BACKUP_DIR), app.path(FORGED_DIR), symlinks=True)
    saved = app.read(SAVED)
    forged = (FORGED_LOADER * len(saved))[:len(saved)]
    app.write(f"{FORGED_DIR}/RedBoot.msys", with_crc(forged, zlib.crc32(saved)))
    for p in [app.path(FORGED_DIR)] + list(app.path(FORGED_DIR).iterdir()):
        os.chown(p, 1000, 1000, follow_symlinks=False)


def run_held_and_swapped(app, kill: int, where: str):
    from test_flash_backup_planted import hold_point_from
    probe = app.work / "probe.trace"
    cut_with_forged_copy(app, kill)
    run_branch(app, "boot", strace=["-s", "256", "-o", str(probe)])
    match, at_match = HOLDS[where]
    name, nth = hold_point_from(probe.read_text().splitlines(),
                                "found the saved boot loader of an unfinished update",
                                match, at_match)

    cut_with_forged_copy(app, kill)

    def exchange():
        os.rename(app.path(BACKUP_DIR), app.path(SET_ASIDE))
        os.rename(app.path(FORGED_DIR), app.path(BACKUP_DIR))

    return run_held_once(app, (name, nth), exchange,
                         lambda strace: app.run("boot", program=DRIVER, strace=strace))


@pytest.mark.parametrize("where", list(HOLDS))
def test_quorb_ckup_exchanged_after_its_check_never_reaches_the_flash(make_appliance, where):
    kill = first_write_op(make_appliance)
    app = build(make_appliance, layout())
    swapped, r = run_held_and_swapped(app, kill, where)
    assert swapped
    # The boot loader written back is root's saved copy, as it was checked,
    # never the user's.
    loader = flash(app)
    assert FORGED_LOADER not in loader
    assert loader == flash_with(OLD_LOADER), r.log_texts()
    assert r.has_log(r"the boot loader is restored from \[/volume1/quorb@ckup/RedBoot\.msys\] "
                     r"and verified")
    # Its line went from root's mark, through the directory held (with the
    # images' lines, put back through it too, the whole mark); the user's
    # directory keeps its mark and files.
    root_mark = app.read(f"{SET_ASIDE}/.unfinished") or b""
    assert "RedBoot.msys" not in [ln.split("\t")[0] for ln in root_mark.decode().splitlines()]
    assert app.read(f"{SET_ASIDE}/RedBoot.msys") is None
    assert "RedBoot.msys" in mark_names(app)
    assert FORGED_LOADER in app.read(SAVED)


# ---- a stray copy in a directory that is not the system's own -----------------------

ELSEWHERE = "/volume1/elsewhere"


def link_to_elsewhere(app):
    app.path(ELSEWHERE).mkdir()
    os.symlink(ELSEWHERE, app.path(BACKUP_DIR))
    return f"{ELSEWHERE}/RedBoot.msys"


def users_directory(app):
    app.path(BACKUP_DIR).mkdir()
    os.chown(app.path(BACKUP_DIR), 1000, 1000)
    return SAVED


@pytest.mark.parametrize("plant", [link_to_elsewhere, users_directory])
def test_unmarked_copy_is_removed_only_from_a_directory_of_the_systems_own(
        make_appliance, plant):
    # No mark stands, so a RedBoot.msys under quorb@ckup looks like a stray
    # copy of an ended step; but where quorb@ckup is not the system's own,
    # the file is someone else's: it is neither removed nor said to be a
    # run's leftover. The backup step then refuses the directory, and the
    # boot loader is left as it is.
    app = build(make_appliance, layout())
    where = plant(app)
    app.write(where, b"someone's own file")
    os.chown(app.path(where), 1000, 1000)
    result, _, r = run_branch(app, "boot")
    assert app.read(where) == b"someone's own file", r.log_texts()
    assert not r.has_log(r"removed \[.*RedBoot\.msys\]")
    assert result == 15, r.log_texts()
    assert flash(app) == flash_with(OLD_LOADER)
