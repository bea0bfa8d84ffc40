"""A simulated RedBoot flash for the fake appliance, from one declarative
layout: the device files /dev/mtd0 .. /dev/mtd5, the stand-in's state file
/dev/mtd.sim (docs/flash-stand-in.md) and the kernel's table /proc/mtd.

    fl = FlashLayout()                       # the example flash, 128 KiB blocks
    lay = Layout(files=fl.files(), proc={**Layout().proc, **fl.proc()})
    app = Appliance.build(lay)
    ...
    fl.read_entries(app.read("/dev/mtd5"))   # directory records after the run
"""

from __future__ import annotations

import dataclasses
import random
import struct

from appliance import BYTE_ORDER

# 256 bytes, in the byte order of the program under test
FIS_ENTRY = struct.Struct(BYTE_ORDER + "16sIIIII212sII")
assert FIS_ENTRY.size == 256


def random_bytes(rng: random.Random, n: int) -> bytes:
    """n pseudo-random bytes of rng, made in pieces: randbytes counts its
    bits in a C int, so one call cannot give 256 MiB or more."""
    piece = 64 * 1024 * 1024
    return b"".join(rng.randbytes(min(piece, n - off)) for off in range(0, n, piece))


@dataclasses.dataclass
class Partition:
    name: str
    base: int
    size: int
    data_length: int


def example_partitions() -> list[Partition]:
    return [
        Partition("RedBoot", 0x000000, 0x080000, 0x050000),
        Partition("zImage", 0x080000, 0x200000, 0x1F0000),
        Partition("rd.gz", 0x280000, 0x400000, 0x380000),
        Partition("vendor", 0x680000, 0x020000, 0x010000),
        Partition("RedBoot Config", 0x6A0000, 0x020000, 0x001000),
        Partition("FIS Directory", 0x6C0000, 0x020000, 0x020000),
    ]


def entry(name: str, base: int, size: int, length: int) -> bytes:
    return FIS_ENTRY.pack(name.encode()[:16], base, 0x100000, size, 0x100040, length,
                          bytes(212), 0xDE5C, 0xF11E)


@dataclasses.dataclass
class FlashLayout:
    partitions: list = dataclasses.field(default_factory=example_partitions)
    erasesize: int = 0x20000
    extra_sim: dict = dataclasses.field(default_factory=dict)  # more mtd.sim keys
    seed: int = 1

    def device_bytes(self) -> list[bytes]:
        """Contents of each device: its own pseudo-random bytes, the
        directory partition holding one record per partition and 0xFF."""
        rng = random.Random(self.seed)
        out = []
        for p in self.partitions:
            if p.name == "FIS Directory":
                recs = b"".join(entry(q.name, q.base, q.size, q.data_length)
                                for q in self.partitions)
                out.append(recs + b"\xff" * (p.size - len(recs)))
            else:
                out.append(random_bytes(rng, p.size))
        return out

    def sim(self) -> str:
        lines = [f"erasesize=0x{self.erasesize:X}"]
        lines += [f"mtd{k}.offset=0x{p.base:X}" for k, p in enumerate(self.partitions)]
        lines += [f"{k}={v}" for k, v in self.extra_sim.items()]
        return "\n".join(lines) + "\n"

    def files(self) -> dict:
        """Files for Layout.files."""
        files = {f"/dev/mtd{k}": data for k, data in enumerate(self.device_bytes())}
        files["/dev/mtd.sim"] = self.sim()
        return files

    def proc(self) -> dict:
        """Entries for Layout.proc: the kernel's table of MTD partitions."""
        lines = ["dev:    size   erasesize  name"]
        lines += [f'mtd{k}: {p.size:08x} {self.erasesize:08x} "{p.name}"'
                  for k, p in enumerate(self.partitions)]
        return {"mtd": "\n".join(lines) + "\n"}

    @staticmethod
    def read_entries(directory: bytes) -> dict:
        """name -> (flash_base, size, data_length) of the records before the
        end marker."""
        out = {}
        for off in range(0, len(directory) - 255, 256):
            if directory[off] == 0xFF:
                break
            name, base, _mem, size, _entry, length, _r, _d, _f = FIS_ENTRY.unpack_from(
                directory, off)
            out[name.rstrip(b"\0").decode(errors="replace")] = (base, size, length)
        return out
