"""Fixtures of the post-action scenarios: an update package with a real
system archive (made with xz), packages, index database and disk-pack image,
a checksum file that lists the update's files, a loop-backed system
partition, and readers of what a run left."""

from __future__ import annotations

import lzma
import os
import zlib

from appliance import DEFAULT_PACKAGE_VERSION, Appliance
from appliance_disks import Disk, Partition
from boot_fixtures import cksum_line

# The system partition of a non-RAID platform.
SYS_DEV = "/dev/sda1"
PATCH_DIR = ".quor/patch"
UPDATE_DIR = "/volume2/upd@te"

# The analysis looks at the partition table: a large system partition.
DISK = {"/dev/sda": [
    Partition(2048, 4982527, 4980480, "fd", "Linux raid autodetect"),
    Partition(4982528, 9176831, 4194304, "82", "Linux swap / Solaris"),
    Partition(9437184, 209715199, 200278016, "fd", "Linux raid autodetect"),
]}

# Names never copied into the recover patch.
NOT_IN_PATCH = {"hda1.tgz", "indexdb.txz", "quorhdpack_img.txz", "checksum.quor",
                "Quorvane.sig", "RedBoot.msys"}

SYSTEM_TAR = b"".join(b"system file %06d\n" % i for i in range(40000))  # 760 KiB
ARCHIVE = lzma.compress(SYSTEM_TAR, format=lzma.FORMAT_XZ)
INDEXDB = b"index database " * 100
DISKPACK = b"disk pack image " * 100
ZIMAGE = b"NEW kernel image " * 300
RDBIN = b"NEW ramdisk " * 500


def version(**changes) -> dict:
    return dict(DEFAULT_PACKAGE_VERSION, **{k: str(v) for k, v in changes.items()})


def package(with_archive=True, with_extras=True, **version_changes) -> dict:
    pkg = {"VERSION": version(**version_changes), "zImage": ZIMAGE, "rd.bin": RDBIN,
           "noflashupdate": "skip the flash update\n"}
    if with_archive:
        pkg["hda1.tgz"] = ARCHIVE
    if with_extras:
        pkg["indexdb.txz"] = INDEXDB
        pkg["quorhdpack_img.txz"] = DISKPACK
        pkg["packages/pkg-a.spk"] = b"package A"
        pkg["packages/sub/pkg-b.spk"] = b"package B"
    return pkg


def layout(pkg: dict | None = None, volume_kib: int | None = None, system_disk=True,
           **fields) -> dict:
    """Layout fields: the package in /volume2/upd@te (so that the target
    volume /volume1 holds only what the run stages), /volume1 a tmpfs of
    volume_kib KiB when given."""
    fields.setdefault("partitions", DISK)
    fields.setdefault("update_dir", UPDATE_DIR)
    size = None if volume_kib is None else volume_kib * 1024
    fields.setdefault("volumes", {"/volume1": size, "/volume2": None})
    fields["package"] = package() if pkg is None else pkg
    if system_disk:
        fields.setdefault("block_devices", {SYS_DEV: Disk(size_mib=64)})
    return fields


def patch_files(app) -> dict:
    """The recover copy on the system partition: name under the patch
    directory -> bytes."""
    return {n[len(PATCH_DIR) + 1:]: d for n, d in app.image_files(SYS_DEV).items()
            if n.startswith(PATCH_DIR + "/")}


def seal(app: Appliance, skip: tuple = (), extra_lines: tuple = ()) -> dict:
    """Writes the update directory's checksum.quor with a line for every
    regular file at its top (the built updater included) except `skip`.
    Returns name -> line."""
    d = app.path(app.layout.update_dir)
    lines = {}
    for name in sorted(os.listdir(d)):
        p = d / name
        if name == "checksum.quor" or name in skip or not p.is_file() or p.is_symlink():
            continue
        lines[name] = cksum_line(name, p.read_bytes())
    text = "".join(ln + "\n" for ln in lines.values()) + "".join(ln + "\n" for ln in extra_lines)
    (d / "checksum.quor").write_text(text)
    return lines


def assert_checksum_line(line: str, name: str, data: bytes) -> None:
    """A data line checked against the file's bytes: the real CRC-32 and
    size, the bare name, and the sampled bytes at the recorded offset."""
    fields = line.split()
    assert len(fields) == 5, line
    crc, size, fname, pos, ssum = fields
    assert (int(crc), int(size), fname) == (zlib.crc32(data), len(data), name)
    offset = int(pos) - len(data)
    assert 0 <= offset < len(data)
    if offset + 3 >= len(data):
        offset = offset - 4 if offset > 3 else len(data) - 4
    assert int(ssum) == sum(data[offset:offset + 4])


def volume_files(app: Appliance, vol: str = "/volume1") -> dict:
    """Relative path -> bytes of every file under the volume."""
    root = app.path(vol)
    out = {}
    for dirpath, _dirs, files in os.walk(root):
        for f in files:
            p = os.path.join(dirpath, f)
            out[os.path.relpath(p, root)] = open(p, "rb").read()
    return out


def stage_c(r) -> list:
    return [v for s, v in r.progress_sequence if s == "C"]


def xz_standin(script_body: str) -> list:
    """Setup lines that replace /usr/bin/xz for one run."""
    script = "#!/bin/sh\n" + script_body
    return [f"cat >\"$R/usr/bin/xz\" <<'EOF'\n{script}EOF", 'chmod 755 "$R/usr/bin/xz"']


def cksum_standin(script_body: str) -> list:
    """Setup lines that put a script in front of the project's cksum
    stand-in (still reachable as /usr/bin/cksum.o3)."""
    script = "#!/bin/sh\n" + script_body
    return ['mv "$R/usr/bin/cksum" "$R/usr/bin/cksum.o3"',
            f"cat >\"$R/usr/bin/cksum\" <<'EOF'\n{script}EOF", 'chmod 755 "$R/usr/bin/cksum"']


def mount_system_partition(app: Appliance) -> list:
    """Setup lines that mount the system partition's image at /tmpRoot, as
    for a recover-patch check."""
    loop = app.loops[SYS_DEV]
    return ['mkdir -p "$R/tmpRoot"', f'mount -t ext2 {loop} "$R/tmpRoot"']
