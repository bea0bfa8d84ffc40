"""Disks of the fake appliance: loop-backed ext2 images as block device
nodes, and a stand-in for the partition-table tool.

Layout fields (see appliance.py):
  block_devices  device path -> Disk: an ext2 image of that size, filled with
                 the given files, attached to a free loop device, with a
                 block device node at the path (for example /dev/md0 or
                 /dev/sda1), so that mounting it inside the appliance is real
  partitions     disk path -> list of Partition rows: /sbin/sfdisk answers
                 "-l -uS -N<n> <disk>" with row n in the appliance's format
                 (device, start, end, sectors, type id, type name) and
                 anything else with nothing on standard output and status 1
"""

from __future__ import annotations

import dataclasses
import os
import shlex
import stat
import subprocess
from pathlib import Path
from typing import Callable, Optional


@dataclasses.dataclass
class Disk:
    size_mib: int = 8
    files: dict = dataclasses.field(default_factory=dict)  # path -> bytes/str/dict
    size_kib: Optional[int] = None  # an exact size; replaces size_mib


@dataclasses.dataclass
class Partition:
    start: int
    end: int
    sectors: int
    type_id: str  # hexadecimal, as the tool prints it ("fd", "83")
    type_name: str


def attach_block_devices(root: Path, work: Path, devices: dict,
                         cleanups: list[Callable[[], None]]) -> dict:
    """Makes each image and its node; returns device path -> loop device.
    Each loop device is detached by a cleanup registered as soon as it is
    attached."""
    from appliance import _content_bytes as content_bytes

    loops = {}
    for i, (dev, disk) in enumerate(devices.items()):
        stage = work / f"disk{i}"
        stage.mkdir(parents=True)
        for p, content in disk.files.items():
            dest = stage / p.lstrip("/")
            dest.parent.mkdir(parents=True, exist_ok=True)
            dest.write_bytes(content_bytes(content))
        image = work / f"disk{i}.ext2"
        # 1 KiB blocks, so that an exact size in KiB is the device's size.
        size = f"{int(disk.size_kib)}k" if disk.size_kib else f"{int(disk.size_mib)}M"
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", str(stage),
                        str(image), size], check=True, capture_output=True)
        loop = subprocess.run(["losetup", "-f", "--show", str(image)], check=True,
                              capture_output=True, text=True).stdout.strip()
        cleanups.append(lambda loop=loop: subprocess.run(["losetup", "-d", loop],
                                                         capture_output=True))
        loops[dev] = loop
        node = root / dev.lstrip("/")
        node.parent.mkdir(parents=True, exist_ok=True)
        os.mknod(node, stat.S_IFBLK | 0o600, os.stat(loop).st_rdev)
    return loops


def read_block_file(loop: str, path: str) -> bytes | None:
    """A file of an ext2 image as it is now (after a run), read without
    mounting it."""
    r = subprocess.run(["debugfs", "-R", f"cat {shlex.quote(path)}", loop],
                       capture_output=True)
    if r.returncode != 0 or b"File not found" in r.stderr:
        return None
    return r.stdout


def sfdisk_script(partitions: dict) -> str:
    lines = ["#!/bin/sh",
             "# Stand-in for the appliance's partition-table tool: the row of one",
             "# partition in sectors.",
             'if [ "$#" -ne 4 ] || [ "$1" != -l ] || [ "$2" != -uS ]; then',
             '    echo "sfdisk stand-in: unexpected arguments: $*" >&2; exit 1',
             "fi",
             'case "$3 $4" in']
    for disk, rows in partitions.items():
        for n, p in enumerate(rows, start=1):
            row = (f"{disk + str(n):<14} {p.start:>9} {p.end:>9} {p.sectors:>9}  "
                   f"{p.type_id:>2}  {p.type_name}")
            lines.append(f"    {shlex.quote(f'-N{n} {disk}')}) echo {shlex.quote(row)} ;;")
    lines += ['    *) echo "sfdisk stand-in: no partition $3 on $4" >&2; exit 1 ;;',
              "esac"]
    return "\n".join(lines) + "\n"


def install_sfdisk(usr_upper: Path, partitions: dict) -> None:
    """Puts the stand-in where the appliance's /sbin/sfdisk resolves: the
    upper layer of its /usr."""
    dest = usr_upper / "sbin" / "sfdisk"
    dest.parent.mkdir(parents=True, exist_ok=True)
    dest.write_text(sfdisk_script(partitions))
    dest.chmod(0o755)
