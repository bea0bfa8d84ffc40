"""Update runs that rewrite the simulated RedBoot flash, seen from outside:
progress, flash contents and directory entries afterwards, the partition
backups, and what interruptions and faults at every flash operation leave.

The packages are small updates (`-r`, identity check only) or group updates
(`-g`, no analysis, no backups): their post-action only writes C 0 and C 100,
so the runs do not depend on the staging of the system archive.
"""

import collections
import random
import re
import struct

import pytest

from appliance import BYTE_ORDER, DEFAULT_PACKAGE_VERSION, Appliance, Layout
from flash import FlashLayout, Partition

UPDATE_DIR = "/volume1/upd@te"
BACKUP_DIR = f"{UPDATE_DIR}/b@ckup"
DEVICES = [f"/dev/mtd{k}" for k in range(6)]
POINTER = "/etc/quorupdate.unfinished"
IMAGE_FILES = {"zImage": "zImage", "rd.gz": "rd.bin", "vendor": "vendor"}


def images_for(sizes: dict, seed: int) -> dict:
    """Package files of pseudo-random images; sizes by partition name."""
    rng = random.Random(seed)
    out = {}
    for part, size in sizes.items():
        data = bytearray(rng.randbytes(size))
        data[0] = 0x5A  # an image never starts with erased flash
        out[IMAGE_FILES[part]] = bytes(data)
    return out


def build(fl: FlashLayout, images: dict) -> Appliance:
    package = {"VERSION": dict(DEFAULT_PACKAGE_VERSION), **images}
    return Appliance.build(Layout(files=fl.files(), proc={**Layout().proc, **fl.proc()},
                                  package=package))


def sim_values(app) -> dict:
    out = {}
    for line in app.read("/dev/mtd.sim").decode().splitlines():
        key, _, value = line.partition("=")
        out[key.strip()] = value.strip().strip('"')
    return out


def offsets(app) -> list:
    sim = sim_values(app)
    return [int(sim[f"mtd{k}.offset"], 0) for k in range(6)]


def flash_state(app) -> dict:
    """Everything the flash holds: every device's bytes, the windows and
    the directory records."""
    devices = [app.read(d) for d in DEVICES]
    return {"devices": devices, "offsets": offsets(app),
            "entries": FlashLayout.read_entries(devices[5])}


def old_state(fl: FlashLayout) -> dict:
    devices = fl.device_bytes()
    return {"devices": devices, "offsets": [p.base for p in fl.partitions],
            "entries": FlashLayout.read_entries(devices[5])}


def new_state(fl: FlashLayout, images: dict, places: dict) -> dict:
    """The flash after a good rewrite: every rewritten partition holds its
    image followed by 0xFF up to its new size, its directory record names
    its new place and the image's length; every other byte is as before.
    `places` gives name -> (start, size) of the rewritten partitions."""
    state = old_state(fl)
    for k, p in enumerate(fl.partitions):
        if p.name not in places:
            continue
        start, size = places[p.name]
        image = images[IMAGE_FILES[p.name]]
        state["devices"][k] = image + b"\xff" * (size - len(image))
        state["offsets"][k] = start
        state["entries"][p.name] = (start, size, len(image))
    directory = bytearray(state["devices"][5])
    for off in range(0, len(directory), 256):
        if directory[off] == 0xFF:
            break
        name = bytes(directory[off:off + 16]).rstrip(b"\0").decode()
        if name in places:
            base, size, length = state["entries"][name]
            struct.pack_into(BYTE_ORDER + "I", directory, off + 16, base)
            struct.pack_into(BYTE_ORDER + "I", directory, off + 24, size)
            struct.pack_into(BYTE_ORDER + "I", directory, off + 32, length)
    state["devices"][5] = bytes(directory)
    return state


def state_diff(got: dict, want: dict) -> list:
    """Readable differences between two flash states (empty when equal)."""
    out = []
    for k, (g, w) in enumerate(zip(got["devices"], want["devices"])):
        if g != w:
            if g is None or len(g) != len(w):
                out.append(f"mtd{k}: size {None if g is None else len(g)} != {len(w)}")
            else:
                first = next(i for i in range(len(w)) if g[i] != w[i])
                out.append(f"mtd{k}: differs from offset {first:#x}")
    if got["offsets"] != want["offsets"]:
        out.append(f"windows {got['offsets']} != {want['offsets']}")
    if got["entries"] != want["entries"]:
        out.append(f"entries {got['entries']} != {want['entries']}")
    return out


# ---- a whole run on the example flash ------------------------------------

# The example flash (128 KiB erase blocks) with a zImage one block too large
# for its partition: it takes a block from rd.gz, which moves up by one block
# and keeps its end.
EXAMPLE_IMAGES = {"zImage": 0x220000, "rd.gz": 0x3A0000}
EXAMPLE_PLACES = {"zImage": (0x080000, 0x220000), "rd.gz": (0x2A0000, 0x3E0000)}
# Erasing zImage (4 steps of 512 KiB and one block) and rd.gz (7 steps and
# three blocks), each step followed by its progress; 7.7 work units per byte.
REWRITE_PROGRESS = [60, 62, 64, 66, 69, 69, 73, 75, 77, 80, 82, 84, 86, 89, 89, 90, 90]
BACKUP_PROGRESS = [30, 35, 40, 45, 50, 55]


@pytest.fixture
def example_flash():
    built = []

    def make(images=None):
        fl = FlashLayout()
        images = images_for(EXAMPLE_IMAGES, seed=7) if images is None else images
        app = build(fl, images)
        built.append(app)
        return fl, images, app

    yield make
    for app in built:
        app.destroy()


@pytest.mark.parametrize("args, backups", [
    (["-r", "/volume1"], True),
    (["-g"], False),
])
def test_whole_run_rewrites_the_flash(example_flash, args, backups):
    fl, images, app = example_flash()
    r = app.run(*args, record_progress=True)
    assert r.status == 0, r.log_texts()
    assert r.progress_sequence == (
        [("A", 10), ("P", 0), ("P", 10), ("P", 20)]
        + [("P", v) for v in (BACKUP_PROGRESS if backups else [])]
        + [("P", 60)] + [("P", v) for v in REWRITE_PROGRESS] + [("P", 100)]
        + [("C", 0), ("C", 100), ("R", 0), ("R", 0)])
    assert state_diff(flash_state(app), new_state(fl, images, EXAMPLE_PLACES)) == []
    assert app.read(BACKUP_DIR) is None and not app.path(BACKUP_DIR).exists()
    assert r.has_log(r"^UPDTDoPatch: Finish updating \[zImage\]$")
    assert r.has_log(r"^UPDTDoPatch: Finish updating \[rd\.gz\]$")
    assert r.has_log(r"^UPDTDoPatch: skip updating \[RedBoot\]$")
    assert r.has_log(r"Congratulations!! The update has been completed!!")
    # A small update saves every partition before it writes one.
    assert r.has_log(r"command=\[/bin/dd if='/dev/mtd5' of='mtd_FIS Directory' bs=16384\] "
                     r"in \[/volume1/upd@te/b@ckup\]") == backups


def test_failed_rollback_keeps_the_backups_of_the_whole_devices(example_flash):
    # The directory entry of zImage cannot be written (20), and then the old
    # zImage cannot be put back (the first write of each of the rollback's
    # three attempts fails, after the rewrite's 136): the rollback fails and
    # b@ckup, the only copy of the old flash, stays with every device as it
    # was.
    fl, images, app = example_flash()
    app.write("/dev/mtd.sim", fl.sim() + "fail.setentry.mtd5=1\nfail.write.mtd1=137,138,139\n")
    r = app.run("-r", "/volume1", record_progress=True)
    assert r.status == 20
    assert r.progress_sequence[-1] == ("P", -20)
    assert r.has_log(r"UPDTRollBack\(\) fail")
    saved = {p.name: app.read(f"{BACKUP_DIR}/mtd_{p.name}") for p in fl.partitions}
    assert saved == {p.name: data for p, data in zip(fl.partitions, fl.device_bytes())}


def test_rollback_proves_and_writes_back_each_saved_partition_from_one_read(example_flash):
    # The directory entry of zImage cannot be written (20) and the rollback
    # puts the flash back: every saved partition it takes from b@ckup is
    # opened once, proven against the mark and written back from what was
    # proven. Besides that open, the run opens each saved file once more: to
    # sum it for the mark as it is copied.
    fl, images, app = example_flash()
    app.write("/dev/mtd.sim", fl.sim() + "fail.setentry.mtd5=1\n")
    out = app.work / "open.trace"
    r = app.run("-r", "/volume1", strace=["-e", "trace=openat", "-o", str(out)])
    assert r.status == 20, r.log_texts()
    assert not r.has_log(r"UPDTRollBack\(\) fail")
    assert state_diff(flash_state(app), old_state(fl)) == []
    reads = [ln for ln in out.read_text().splitlines()
             if '"mtd_' in ln and "O_RDONLY" in ln and "O_CREAT" not in ln]
    for name in ("zImage", "rd.gz", "FIS Directory"):
        assert len([ln for ln in reads if f'"mtd_{name}"' in ln]) == 2, reads


# ---- faults at every flash operation --------------------------------------

# A small flash (8 KiB erase blocks) so that a clean run has few operations:
# zImage grows by one block taken from rd.gz; vendor, a fixed partition,
# keeps its place.
SMALL_PARTITIONS = [
    Partition("RedBoot", 0x00000, 0x8000, 0x8000),
    Partition("zImage", 0x08000, 0x8000, 0x6000),
    Partition("rd.gz", 0x10000, 0x10000, 0x9000),
    Partition("vendor", 0x20000, 0x4000, 0x1000),
    Partition("RedBoot Config", 0x24000, 0x2000, 0x100),
    Partition("FIS Directory", 0x26000, 0x2000, 0x2000),
]
SMALL_IMAGES = {"zImage": 0x9000, "rd.gz": 0x9001, "vendor": 0x3000}
SMALL_PLACES = {"zImage": (0x8000, 0xA000), "rd.gz": (0x12000, 0xE000), "vendor": (0x20000, 0x4000)}
TRACE = "/dev/mtd.trace"


class SmallFlash:
    """One appliance, reset to the same flash and package before each run."""

    def __init__(self):
        self.fl = FlashLayout(partitions=list(SMALL_PARTITIONS), erasesize=0x2000, seed=3)
        self.images = images_for(SMALL_IMAGES, seed=11)
        self.app = build(self.fl, self.images)
        self.old = old_state(self.fl)
        self.new = new_state(self.fl, self.images, SMALL_PLACES)

    def run(self, *args, sim: str = "", trace: bool = False, before=None, strace=None):
        app = self.app
        app.setup_commands = []
        for path, data in self.fl.files().items():
            app.write(path, data)
        app.write("/dev/mtd.sim", self.fl.sim() + (f"trace={TRACE}\n" if trace else "") + sim)
        app.path(TRACE).unlink(missing_ok=True)
        for p in ("/tmp/update.progress", "/var/log/quorupdate.log"):
            app.path(p).unlink(missing_ok=True)
        for name, data in self.images.items():
            app.write(f"{UPDATE_DIR}/{name}", data)
        if app.path(BACKUP_DIR).exists():
            for f in app.path(BACKUP_DIR).iterdir():
                f.unlink()
            app.path(BACKUP_DIR).rmdir()
        app.path(POINTER).unlink(missing_ok=True)
        if before is not None:
            before(app)
        return app.run(*args, record_progress=True, strace=strace)

    def trace(self) -> list:
        return [tuple(line.split()) for line in self.app.read(TRACE).decode().splitlines()]


@pytest.fixture(scope="module")
def small_flash():
    sf = SmallFlash()
    yield sf
    sf.app.destroy()


@pytest.fixture(scope="module")
def clean_trace(small_flash):
    r = small_flash.run("-r", "/volume1", trace=True)
    assert r.status == 0, r.log_texts()
    assert state_diff(flash_state(small_flash.app), small_flash.new) == []
    return small_flash.trace()


def classify(trace: list, images: dict, erasesize: int) -> list:
    """Each operation of a clean run with the result its failure gives:
    0 where the rewrite retries it (unlock, erase and the geometry requests
    that they issue first, write, read-back), 18 for the reads of the
    directory, 19 for the geometry request of the patch table, 20 for the
    requests that are not retried (new place, geometry check of an attempt,
    directory entry). The last item is the byte range of a block whose
    failed erase lies wholly behind the image: the read-back does not look
    there, so the block keeps what it held and the run still succeeds."""
    sizes = {f"mtd{k}": len(images[IMAGE_FILES[p.name]])
             for k, p in enumerate(SMALL_PARTITIONS) if p.name in IMAGE_FILES}
    out = []
    seen_setsize = False
    for i, (op, dev, k) in enumerate(trace):
        nxt = trace[i + 1] if i + 1 < len(trace) else None
        stale = None
        if op == "read" and dev == "mtd5" and not seen_setsize:
            expect = 18
        elif op == "info" and not seen_setsize:
            expect = 19
        elif op == "info" and nxt is not None and nxt[1] == dev and nxt[0] in ("unlock", "erase"):
            expect = 0  # issued by the unlock or the erase that follows
            if nxt[0] == "erase":
                stale = (int(nxt[2]) - 1) * erasesize
        elif op in ("setsize", "setentry", "dirwrite", "info"):
            expect = 20
        else:
            expect = 0
            if op == "erase":
                stale = (int(k) - 1) * erasesize
        if stale is not None and stale < sizes[dev]:
            stale = None
        seen_setsize = seen_setsize or op == "setsize"
        out.append((op, dev, int(k), expect,
                    None if stale is None else (dev, stale, stale + erasesize)))
    return out


def test_clean_run_operations(clean_trace):
    counts = collections.Counter((op, dev) for op, dev, _ in clean_trace)
    # Each rewritten partition: one new place, an unlock, its erase blocks,
    # 16 KiB writes, 8 KiB read-backs and one directory entry.
    assert counts[("setsize", "mtd1")] == counts[("setsize", "mtd2")] == 1
    assert counts[("setsize", "mtd3")] == 1

    def per_device(op):
        return tuple(counts[(op, dev)] for dev in ("mtd1", "mtd2", "mtd3"))

    assert per_device("erase") == (5, 7, 2)
    assert per_device("write") == (3, 3, 1)
    assert per_device("read") == (5, 5, 2)
    # A directory entry is an erase of the directory block, then its write.
    assert counts[("setentry", "mtd5")] == counts[("dirwrite", "mtd5")] == 3
    assert not any(dev in ("mtd0", "mtd4") for _, dev, _ in clean_trace)


def check_outcome(sf, r, expect, what, stale=None) -> list:
    problems = []
    if r.status != expect:
        problems.append(f"{what}: status {r.status}, expected {expect}")
        return problems
    want = sf.new if expect == 0 else sf.old
    got = flash_state(sf.app)
    if stale is not None:
        dev, start, end = stale
        k = int(dev[3:])
        want = dict(want, devices=list(want["devices"]))
        got["devices"][k] = got["devices"][k][:start] + got["devices"][k][end:]
        want["devices"][k] = want["devices"][k][:start] + want["devices"][k][end:]
    problems += [f"{what}: {d}" for d in state_diff(got, want)]
    if sf.app.path(BACKUP_DIR).exists():
        problems.append(f"{what}: b@ckup left behind")
    final = r.progress_sequence[-1] if r.progress_sequence else None
    if final != (("R", 0) if expect == 0 else ("P", -expect)):
        problems.append(f"{what}: final progress {final}")
    rewrite_failed = [t for t in r.log_texts() if t.endswith(" fail to patch new binaries!!")]
    if expect == 20 and len(rewrite_failed) != 1:
        problems.append(f"{what}: rewrite failure logged {len(rewrite_failed)} times")
    if expect == 20 and r.has_log(r"UPDTRollBack\(\) fail"):
        problems.append(f"{what}: rollback failed")
    return problems


def test_a_fault_at_any_operation_leaves_the_flash_wholly_old_or_wholly_new(
        small_flash, clean_trace):
    ops = classify(clean_trace, small_flash.images, small_flash.fl.erasesize)
    # Every kind of outcome and every kind of operation is met.
    assert {e for _, _, _, e, _ in ops} == {0, 18, 19, 20}
    assert {op for op, *_ in ops} == {"read", "info", "setsize", "unlock", "erase", "write",
                                      "setentry", "dirwrite"}
    problems = []
    for op, dev, k, expect, stale in ops:
        r = small_flash.run("-r", "/volume1", sim=f"fail.{op}.{dev}={k}\n")
        problems += check_outcome(small_flash, r, expect, f"fail.{op}.{dev}={k}", stale)
    assert problems == [], "\n".join(problems)


def test_a_wrong_byte_in_any_read_back_is_caught_and_retried(small_flash, clean_trace):
    reads = [(dev, int(k)) for op, dev, k in clean_trace if op == "read" and dev != "mtd5"]
    assert len(reads) == 12
    problems = []
    for dev, k in reads:
        r = small_flash.run("-r", "/volume1", sim=f"flip.read.{dev}={k}\n")
        problems += check_outcome(small_flash, r, 0, f"flip.read.{dev}={k}")
        if not r.has_log(rf"compare file \[/volume1/upd@te/\S+\] vs \[/dev/{dev}\] error"):
            problems.append(f"flip.read.{dev}={k}: no compare error logged")
    assert problems == [], "\n".join(problems)


@pytest.mark.parametrize("flips, status", [
    # Each attempt stops at its first wrong read-back: the n-th attempt
    # meets the n-th read of the device.
    ("1,2", 0),
    ("1,2,3", 20),
])
def test_read_back_that_fails_on_attempts(small_flash, flips, status):
    r = small_flash.run("-r", "/volume1", sim=f"flip.read.mtd1={flips}\n")
    assert check_outcome(small_flash, r, status, f"flip.read.mtd1={flips}") == []
    verifies = [t for t in r.log_texts() if "Try to Verify MTD Partition(/dev/mtd1)" in t]
    assert [re.search(r"\[(\d)/3\]", t).group(1) for t in verifies] == ["0", "1", "2"]
    compares = [t for t in r.log_texts() if "vs [/dev/mtd1] error at offset" in t]
    assert len(compares) == len(flips.split(","))
    if status == 0:
        assert r.has_log(r"^UPDTDoPatch: Finish updating \[zImage\]$")
    else:
        assert r.has_log(r"Try to Update \[/dev/mtd1\] 3 counts failed")
        # rd.gz was never reached, but zImage's new place covers its first
        # block, which zImage's erase destroyed: it is put back too. vendor
        # was never touched: the rollback leaves it alone.
        assert r.has_log(r"QUORMTDErasePartition\(/dev/mtd1\)")
        assert r.has_log(r"QUORMTDErasePartition\(/dev/mtd2\)")
        assert not r.has_log(r"QUORMTDErasePartition\(/dev/mtd3\)")


def test_group_update_has_nothing_to_roll_back(small_flash):
    # zImage is written, its directory entry is not: without backups the
    # run ends with 20 and the flash stays as the rewrite left it. zImage's
    # new window covers the first block of rd.gz, which its erase destroyed.
    r = small_flash.run("-g", sim="fail.setentry.mtd5=1\n")
    assert r.status == 20
    assert r.progress_sequence[-1] == ("P", -20)
    assert not r.has_log(r"command=\[/bin/dd")
    assert not r.has_log(r"QUORMTDErasePartition\(")
    state = flash_state(small_flash.app)
    image = small_flash.images["zImage"]
    assert state["devices"][1] == image + b"\xff" * (0xA000 - len(image))
    assert state["entries"]["zImage"] == small_flash.old["entries"]["zImage"]
    old_rd = small_flash.old["devices"][2]
    assert state["devices"][2] == image[0x8000:0x9000] + b"\xff" * 0x1000 + old_rd[0x2000:]
    assert state["devices"][3:] == small_flash.old["devices"][3:]
    assert not small_flash.app.path(BACKUP_DIR).exists()


# A dd that, once the last partition is saved, loses the saved zImage.
LOSING_DD = """#!/bin/sh
/usr/bin/dd.real "$@" || exit $?
case "$*" in
*"of=mtd_FIS Directory"*) rm -f /volume1/upd@te/b@ckup/mtd_zImage ;;
esac
"""


def test_incomplete_backup_stops_the_run_before_any_erase():
    sf = SmallFlash()
    try:
        sf.app.write("/losing-dd", LOSING_DD, mode=0o755)

        def lose_a_backup(app):
            app.setup_commands = ['cp "$R/usr/bin/dd" "$R/usr/bin/dd.real"',
                                  'cp "$R/losing-dd" "$R/usr/bin/dd"']
        r = sf.run("-r", "/volume1", trace=True, before=lose_a_backup)
        assert r.status == 15
        assert r.progress_sequence[-1] == ("P", -15)
        assert r.has_log(r"fail to sync the backup \[/volume1/upd@te/b@ckup/mtd_zImage\]")
        assert not any(op in ("erase", "write", "setsize") for op, _, _ in sf.trace())
        assert state_diff(flash_state(sf.app), sf.old) == []
        assert not sf.app.path(f"{BACKUP_DIR}/.unfinished").exists()
    finally:
        sf.app.destroy()
