"""Fixtures of the boot-image scenarios: a boot partition as a loop-backed
ext2 image, a package with its checksum file, the boot loader's flash, and
the driver that runs one boot-image branch inside the appliance.

Until the update run itself exists, the branches are started by the test-only
program `boot-branch-driver` (tests/driver), which sets the run state as the
run does and prints "result=<n> next=<step>"."""

from __future__ import annotations

import errno
import os
import re
import shlex
import shutil
import stat
import struct
import zlib

import pytest

from appliance import Appliance, Disk, Layout, find_binary
from planted import PLANTS, USER, plant

BOOT_DEV = "/dev/quorboot2"
EMMC_DEV = "/dev/sda4"
INSTALL_FLAG = "/proc/sys/kernel/quor_install_flag"
BACKUP_DIR = "/volume1/quorb@ckup"
UPDATE_DIR = "/volume1/upd@te"
DRIVER = f"{UPDATE_DIR}/boot-branch-driver"

# Next step of the run after a branch (flash_branch.h).
NEXT_COMMON_END, NEXT_ROLLBACK, NEXT_CONTINUE = 0, 1, 2

OLD = {"zImage": b"old kernel image " * 40, "rd.gz": b"old ramdisk " * 60}
NEW = {"zImage": b"NEW kernel image, longer " * 50, "rd.bin": b"NEW ramdisk " * 70,
       "vendor": b"NEW vendor data " * 9}

FLASH_SIZE = 0x40000
ERASE_SIZE = 0x10000


MARK = f"{BACKUP_DIR}/.unfinished"


def mark_names(app: Appliance) -> list:
    """The names that the boot backup's mark of an unfinished update lists
    (none when there is no mark)."""
    data = app.read(MARK)
    return [] if data is None else [ln.split("\t")[0] for ln in data.decode().splitlines()]


def cksum_line(name: str, data: bytes, offset: int = 1) -> str:
    """A data line of checksum.quor: zlib's CRC, size, name, sample
    position (offset + size) and the sum of the four sampled bytes."""
    size = len(data)
    sample = data[offset:offset + 4] if size >= 4 else data
    return f"{zlib.crc32(data)} {size} {name} {offset + size} {sum(sample)}"


def package_checksum(lines: dict) -> str:
    return "".join(ln + "\n" for ln in lines.values())


def default_checksum_lines(new: dict = NEW, old: dict = OLD) -> dict:
    """The package's checksum lines by partition name. The ramdisk's row is
    selected by its partition name "rd.gz", so its line describes the
    partition's rd.gz; the package's rd.bin has a line of its own that no row
    selects."""
    lines = {"zImage": cksum_line("zImage", new["zImage"]),
             "rd.bin": cksum_line("rd.bin", new["rd.bin"]),
             "rd.gz": cksum_line("rd.gz", old["rd.gz"], 5)}
    if "vendor" in new:
        lines["vendor"] = cksum_line("vendor", new["vendor"], 7)
    return lines


def partition_image(files: dict | None = None) -> Disk:
    files = dict(OLD if files is None else files)
    files.setdefault("checksum.quor", "".join(
        cksum_line(n, d) + "\n" for n, d in files.items()))
    return Disk(size_mib=2, files=files)


def mtd_table(*names: str) -> str:
    rows = "".join(f'mtd{i}: {FLASH_SIZE:08x} {ERASE_SIZE:08x} "{n}"\n'
                   for i, n in enumerate(names))
    return "dev:    size   erasesize  name\n" + rows


def flash_with(data: bytes) -> bytes:
    return data + b"\xff" * (FLASH_SIZE - len(data))


OLD_LOADER = b"old boot loader " * 100
NEW_LOADER = b"new boot loader!" * 130


def boot_device_layout(package: dict | None = None, partition: Disk | None = None,
                       cmdline: str = "console=ttyS0,115200 root=/dev/md0\n",
                       mtd: str | None = None, flash: dict | None = None,
                       mtd_sim: dict | None = None, emmc: bool = False) -> Layout:
    """A boot-device appliance (or, with emmc, one with an eMMC boot
    partition) and an update package with new boot images."""
    if package is None:
        package = dict(NEW)
        package["checksum.quor"] = package_checksum(default_checksum_lines())
    lay = Layout()
    lay.package.update(package)
    dev = EMMC_DEV if emmc else BOOT_DEV
    lay.block_devices = {dev: partition if partition is not None else partition_image()}
    lay.proc = {"sys/kernel/quor_dyn_module": "0\n" if emmc else "1\n",
                "cmdline": cmdline,
                "mtd": mtd if mtd is not None else mtd_table("u-boot")}
    lay.fifos = [INSTALL_FLAG]
    if emmc:
        lay.platform = dict(lay.platform, support_emmc_boot="yes")
    files = {"/dev/mtd0": flash_with(OLD_LOADER)} if flash is None else flash
    sim = {"erasesize": str(ERASE_SIZE)}
    sim.update(mtd_sim or {})
    lay.files = dict(files, **{"/dev/mtd.sim": sim})
    return lay


def bad_zimage_package() -> dict:
    """The new images with a checksum line of zImage that does not match."""
    lines = default_checksum_lines()
    crc, rest = lines["zImage"].split(" ", 1)
    lines["zImage"] = f"{int(crc) ^ 1} {rest}"
    return dict(NEW, **{"checksum.quor": package_checksum(lines)})


def from_layout(make_appliance, lay: Layout) -> Appliance:
    """The fake appliance of the layout."""
    return make_appliance(**{f: getattr(lay, f) for f in lay.__dataclass_fields__})


def build(make_appliance, lay: Layout) -> Appliance:
    """The appliance of the layout with the boot-branch driver in it."""
    app = from_layout(make_appliance, lay)
    driver = find_binary("BOOT_BRANCH_DRIVER", "tests/boot-branch-driver")
    dest = app.path(DRIVER)
    shutil.copy2(driver, dest)
    os.chmod(dest, 0o755)
    return app


def run_branch(app: Appliance, mode: str, *args: str, strace: list | None = None):
    """Runs one branch (under strace with these arguments, when given);
    returns (result, next step, RunResult)."""
    r = app.run(*args, mode, program=DRIVER, record_progress=True, strace=strace)
    m = re.search(r"result=(-?\d+) next=(\d+)", r.stdout)
    assert m, f"driver printed no result: {r.stdout!r} {r.stderr!r}"
    assert r.status == int(m.group(1)) & 0xFF
    return int(m.group(1)), int(m.group(2)), r


def cksum_failing_first(n: int) -> list:
    """Setup lines that put a cksum in front of the stand-in whose first n
    calls with "-o 3" fail: each of them fails one verification."""
    script = ("#!/bin/sh\n"
              'if [ "$1" = -o ]; then\n'
              "  c=$(cat /run/cksum.count 2>/dev/null || echo 0); c=$((c+1))\n"
              "  echo $c >/run/cksum.count\n"
              f"  [ $c -le {n} ] && exit 1\n"
              "fi\n"
              'exec /usr/bin/cksum.standin "$@"\n')
    return ['mv "$R/usr/bin/cksum" "$R/usr/bin/cksum.standin"',
            f"cat >\"$R/usr/bin/cksum\" <<'EOF'\n{script}EOF",
            'chmod 755 "$R/usr/bin/cksum"']


def install_flag_sequence(mounts: int) -> bytes:
    """What the install flag receives when the partition is mounted `mounts`
    times, each mount followed by its unmount."""
    return b"10" * mounts


MOUNT_POINT = "/tmp/bootmnt"
# What others may leave at the mount point's fixed name before a run. A
# directory of the system's own is mounted on as it is; anything else is
# cleared, never followed.
MOUNT_POINT_PLANTS = PLANTS + ["root's empty directory"]


def plant_at_mount_point(app: Appliance, kind: str):
    """Puts `kind` at /tmp/bootmnt (see planted.plant); returns a check of
    what the run must leave alone and that a directory of root's stands
    there after it (the same one, when it was root's before)."""
    mp = app.path(MOUNT_POINT)
    inode = None
    if kind == "root's empty directory":
        mp.mkdir()
        inode = mp.stat().st_ino
        left_alone = plant(app, "/tmp/unused", "regular file")
    else:
        left_alone = plant(app, MOUNT_POINT, kind)

    def check():
        left_alone()
        assert mp.is_dir() and not mp.is_symlink()
        st = mp.stat()
        assert st.st_uid == 0
        if inode is not None:
            assert st.st_ino == inode, "root's own directory was made again"

    return check


# A local user's entry at the mount point that comes back right after the
# run has cleared it: once, or each time. The clear's first call at the name
# is an unlinkat; the run's first (or first three) unlinkat calls answer
# success and remove nothing, so the entry still stands when the run looks
# again.
CAME_BACK_ONCE = ["-e", "inject=unlinkat:retval=0:when=1"]
KEEPS_COMING_BACK = ["-e", "inject=unlinkat:retval=0:when=1..3"]


def assert_mount_point_of_roots_own(app: Appliance, inode: int | None = None):
    """A directory of root's that no one else may write stands at the mount
    point (the same one, when inode is given)."""
    st = os.lstat(app.path(MOUNT_POINT))
    assert stat.S_ISDIR(st.st_mode)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o755)
    if inode is not None:
        assert st.st_ino == inode, "root's own directory was made again"


def mount_standin(script: str) -> list:
    """Setup lines that put `script` (sh) in front of the mount program,
    which stays as /usr/bin/mount.real."""
    return ['mv "$R/usr/bin/mount" "$R/usr/bin/mount.real"',
            f"cat >\"$R/usr/bin/mount\" <<'EOF'\n#!/bin/sh\n{script}"
            'exec /usr/bin/mount.real "$@"\nEOF',
            'chmod 755 "$R/usr/bin/mount"']


# Why a local user's entry at the mount point stops a branch: the log line
# (a pattern) and the text the user is shown.
MOUNT_POINT_REFUSALS = {
    "another user's mount": (
        r"cannot remove what stands at the mount point \[/tmp/bootmnt\] "
        r"\(Device or resource busy\)",
        "The boot partition cannot be mounted: what stands at [/tmp/bootmnt] is not the "
        "system's own directory and cannot be removed (most often, something is mounted on it). "
        "Unmount it, remove it, and run the update again."),
    "an entry that keeps coming back": (
        r"what stands at the mount point \[/tmp/bootmnt\] came back after 3 clears "
        r"\(it belongs to another user\): it is not mounted on",
        "The boot partition cannot be mounted: what stands at [/tmp/bootmnt] came back each "
        "time it was removed. Stop the program that puts it there, remove it, and run the "
        "update again."),
}


def cp_standin(script: str) -> list:
    """Setup lines that put `script` (sh) in front of cp, which stays as
    /usr/bin/cp.real."""
    return ['mv "$R/usr/bin/cp" "$R/usr/bin/cp.real"',
            f"cat >\"$R/usr/bin/cp\" <<'EOF'\n#!/bin/sh\n{script}"
            'exec /usr/bin/cp.real "$@"\nEOF',
            'chmod 755 "$R/usr/bin/cp"']


def left_mounted(dev: str) -> list:
    """Setup lines that leave dev mounted at the mount point, as a run
    killed before its unmount leaves it."""
    return [f'mkdir -p "$R{MOUNT_POINT}"', f'chroot "$R" /bin/mount {dev} {MOUNT_POINT}']


def users_mount_at_mount_point() -> list:
    """Setup lines that put a mount of the local user's at the mount point:
    a tmpfs of the user's, as a FUSE mount with allow_other would be."""
    return [f'mkdir -p "$R{MOUNT_POINT}"', f'chown {USER}:{USER} "$R{MOUNT_POINT}"',
            f'mount -t tmpfs -o uid={USER},gid={USER},mode=0755 tmpfs "$R{MOUNT_POINT}"']


def user_working_in(path: str) -> str:
    """Shell lines, run inside the appliance, that start a process of the
    local user working in path (its working directory there) until the run
    ends, and go on once it is there; the lines fail when it cannot get
    there."""
    ready = "/run/user.working"
    return (f"mkfifo -m 0666 {ready}\n"
            f"setpriv --reuid={USER} --regid={USER} --clear-groups sh -c "
            f"'if cd {path}; then echo in; else echo out; fi >{ready}; exec sleep 3600' "
            "</dev/null >/dev/null 2>&1 &\n"
            f"where=$(timeout 60 cat {ready})\n"
            '[ "$where" = in ] || exit 1\n')


def user_working_at_mount_point() -> list:
    """Setup lines that start a process of the local user working in what
    is mounted at the mount point (user_working_in)."""
    return [f'chroot "$R" /bin/sh -ec {shlex.quote(user_working_in(MOUNT_POINT))}']


def acl_granting(uid: int) -> bytes:
    """A POSIX ACL in the kernel's extended-attribute form (no setfacl
    needed): owner rwx, the user uid rwx, group r-x, mask rwx, others r-x."""
    entries = [(0x01, 7, 0xFFFFFFFF), (0x02, 7, uid), (0x04, 5, 0xFFFFFFFF),
               (0x10, 7, 0xFFFFFFFF), (0x20, 5, 0xFFFFFFFF)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", t, p, i) for t, p, i in entries)


DEFAULT_ACL = "system.posix_acl_default"
ACCESS_ACL = "system.posix_acl_access"


def grant_by_default_acl(app: Appliance, path: str, uid: int = 1000) -> None:
    """Gives the user uid write access to whatever is made in path from now
    on, as a storage appliance's shared volume may; skips the test where the
    file system takes no ACL."""
    try:
        os.setxattr(app.path(path), DEFAULT_ACL, acl_granting(uid))
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip("the appliance's file system takes no ACL")
        raise


# How the surroundings of a run would let others write what it makes: a
# permissive umask, or a default ACL on the volume's root.
SURROUNDINGS = {
    "umask 002": lambda app: app.setup_commands.append("umask 002"),
    "umask 000": lambda app: app.setup_commands.append("umask 000"),
    "default ACL on the volume": lambda app: grant_by_default_acl(app, "/volume1"),
}


def undo_surroundings(app: Appliance) -> None:
    app.setup_commands[:] = [c for c in app.setup_commands if not c.startswith("umask ")]
    try:
        os.removexattr(app.path("/volume1"), DEFAULT_ACL)
    except OSError:
        pass


def assert_writable_by_owner_only(app: Appliance, path: str, mode: int | None = None) -> None:
    """path is root's, writable by no one else, with no ACL (and with the
    given mode bits, when given)."""
    st = os.lstat(app.path(path))
    assert st.st_uid == 0, path
    assert st.st_mode & 0o022 == 0, (path, oct(st.st_mode))
    if mode is not None:
        assert st.st_mode & 0o7777 == mode, (path, oct(st.st_mode))
    acls = {ACCESS_ACL, DEFAULT_ACL} & set(os.listxattr(app.path(path), follow_symlinks=False))
    assert not acls, (path, acls)


def assert_backup_of_its_own(app: Appliance, names) -> None:
    """quorb@ckup is root's with mode 0755 and no ACL, and each saved file
    of names is writable by its owner only."""
    assert_writable_by_owner_only(app, BACKUP_DIR, 0o755)
    assert names
    for name in names:
        assert app.path(f"{BACKUP_DIR}/{name}").is_file(), name
        assert_writable_by_owner_only(app, f"{BACKUP_DIR}/{name}")
