#!/usr/bin/env python3
"""Cost of the RedBoot flash rewrite against the raw I/O floor, and the
flash wear of one update.

Builds a fake appliance (tests/appliance) whose simulated flash is SIZE MiB
(default: 32, 128 and 512), and for each size times several interleaved pairs
(the order inside a pair alternates) of

  rewrite  one small update (`-r /volume1`) that rewrites zImage and rd.gz
           with images filling nearly all of the flash, timed from the start
           of the partition backup (progress P 20) to the end of the rewrite
           (P 100, or the post-action's C 0 that follows at once): backup,
           erase, write and read-back of every partition, through the flash
           stand-in;
  floor    the I/O that a safe rewrite of the same partitions cannot do
           without, on the same files with standard tools, in one shell run:
           each rewritten partition read once for its backup and the backup
           synced (dd conv=fsync: a backup that a power cut can take is no
           backup), filled with 0xFF (tr, dd), written with its image (dd)
           and read back and compared (cmp). It leaves out what the updater
           adds to that (the checksum of each saved partition, the mark that
           records them and its syncs, the partitions it saves but does not
           rewrite): that is what the ratio measures.

With --against BIN, a second updater binary (an earlier build) is timed in
the same rounds on the same appliance, the three in each of their six orders
in turn (give a multiple of 6 rounds), and
the report adds its median rewrite, its ratio to the floor and the ratio of
the two updaters round by round (this build / BIN): the cost of a change,
free of the drift between separate benchmark runs.

Both are also timed step by step: backup (for the updater: its copies,
their checksums, the syncs and the mark, up to its first erase), erase,
write and read-back, each summed over the partitions. The updater's steps
come from the flash stand-in's step times (its "steps" key: a line with the
monotonic clock whenever an erase, write or read begins a new run of them),
the floor's from the shell's clock between its commands; the report gives
the median of each step beside the floor's same step.

The flash is put back to its state before the update ahead of every run. The
report gives per size the median times, the median ratio and its spread
(lowest and highest ratio of the rounds), the updater's peak resident memory
(/usr/bin/time -v inside the appliance) and the flash wear of the update,
from the stand-in's wear trace (docs/flash-stand-in.md): the bytes erased
and written, against the bytes the update must change (bytes whose value
differs after the update) and the erase blocks that hold them. The trace is
kept in one untimed run of its own: writing it costs the stand-in time that
an earlier build, which keeps none, would not spend. It also
prints the processors the benchmark may use and the load average before and
after, since the times depend on what else the machine does.

Needs root and a built tree (build/default), like the appliance tests.

    sudo bench/flash_rewrite.py [--pairs N] [--against BIN] [SIZE_MIB ...]
"""

import argparse
import itertools
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "appliance"))

from appliance import DEFAULT_PACKAGE_VERSION, Appliance, Layout  # noqa: E402
from flash import FlashLayout, Partition, random_bytes  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
ERASE = 128 * KIB
UPDATE_DIR = "/volume1/upd@te"
WEAR = "/dev/mtd.wear"

# Runs the updater under /usr/bin/time with the program path that gives it
# its update directory.
TIMED = f"""#!/bin/bash
exec /usr/bin/time -v -o /tmp/updater.time /bin/bash -c 'exec -a "$0" "$0" "$@"' \\
    {UPDATE_DIR}/updater "$@"
"""

# One line per partition: the shell's clock before and after each step
# (backup, erase, write, read-back). The clock is bash's own variable: no
# process is started to read it.
FLOOR = r"""set -e
part() {  # device image backup
    size=$(stat -c %s "$1")
    t0=$EPOCHREALTIME
    dd if="$1" of="$3" bs=16384 conv=fsync status=none
    t1=$EPOCHREALTIME
    tr '\000' '\377' < /dev/zero | dd of="$1" bs=512K count=$((size / 524288)) \
        iflag=fullblock conv=notrunc status=none
    t2=$EPOCHREALTIME
    dd if="$2" of="$1" bs=16384 conv=notrunc status=none
    t3=$EPOCHREALTIME
    cmp -n "$(stat -c %s "$2")" "$2" "$1"
    echo "$t0 $t1 $t2 $t3 $EPOCHREALTIME"
}
"""
STEPS = ("backup", "erase", "write", "read-back")
STEP_OF = {"erase": "erase", "write": "write", "read": "read-back"}
STEPS_FILE = "/dev/mtd.steps"


def layout(size: int) -> tuple:
    fixed = 3 * ERASE
    boot = 4 * ERASE
    zimage = (size // 4) // ERASE * ERASE
    rd = size - fixed - boot - zimage
    parts = [
        Partition("RedBoot", 0, boot, boot),
        Partition("zImage", boot, zimage, zimage - ERASE),
        Partition("rd.gz", boot + zimage, rd, rd - ERASE),
        Partition("vendor", boot + zimage + rd, ERASE, ERASE // 2),
        Partition("RedBoot Config", boot + zimage + rd + ERASE, ERASE, 4096),
        Partition("FIS Directory", boot + zimage + rd + 2 * ERASE, ERASE, ERASE),
    ]
    rng = random.Random(size)
    images = {"zImage": random_bytes(rng, zimage - 3 * 16 * KIB - 5),
              "rd.bin": random_bytes(rng, rd - 2 * ERASE + 7)}
    return FlashLayout(partitions=parts, erasesize=ERASE,
                       extra_sim={"steps": STEPS_FILE.rsplit("/", 1)[1]}), images


def peak_kib(text: str) -> int:
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    return int(m.group(1)) if m else -1


def changed(old: Path, new: Path, block: int) -> tuple:
    """(bytes that differ, bytes of the erase blocks holding a difference)
    between two device files of the same size."""
    nbytes = nblocks = 0
    with open(old, "rb") as a, open(new, "rb") as b:
        while True:
            x, y = a.read(block), b.read(block)
            if not x and not y:
                break
            if x == y:
                continue
            n = max(len(x), len(y))
            x, y = x.ljust(n, b"\0"), y.ljust(n, b"\0")
            diff = (int.from_bytes(x, "big") ^ int.from_bytes(y, "big")).to_bytes(n, "big")
            nbytes += n - diff.count(0)
            nblocks += block
    return nbytes, nblocks


def rewrite_steps(text: str, start: float, end: float) -> dict:
    """Seconds of each step of a rewrite from the stand-in's step lines
    ("OP mtdN K SECONDS", a line where a run of erases, writes or reads
    begins): the backup up to the first of them, then each run up to the
    next line or the end."""
    marks = sorted((float(t), STEP_OF[op]) for op, _dev, _k, t in
                   (line.split() for line in text.splitlines()) if float(t) >= start)
    out = dict.fromkeys(STEPS, 0.0)
    if not marks:
        return out
    out["backup"] = marks[0][0] - start
    for (t, step), nxt in zip(marks, [m[0] for m in marks[1:]] + [end]):
        out[step] += max(0.0, nxt - t)
    return out


def wear(text: str) -> dict:
    out = {"erase": 0, "write": 0}
    for line in text.splitlines():
        op, _dev, _off, length = line.split()
        out[op] += int(length)
    return out


class Bench:
    """One fake appliance with a flash of SIZE_MIB and its saved devices."""

    def __init__(self, size_mib: int):
        self.size = size_mib
        self.fl, images = layout(size_mib * MIB)
        self.app = Appliance.build(Layout(
            files=self.fl.files(), proc={**Layout().proc, **self.fl.proc()},
            package={"VERSION": dict(DEFAULT_PACKAGE_VERSION), **images}))
        self.app.write("/timed.sh", TIMED, mode=0o755)
        self.devs = [f"mtd{k}" for k in range(len(self.fl.partitions))]
        self.saved = self.app.work / "saved"
        self.saved.mkdir()
        for d in self.devs:
            shutil.copyfile(self.app.path("/dev/" + d), self.saved / d)

    def restore(self) -> None:
        for d in self.devs:
            shutil.copyfile(self.saved / d, self.app.path("/dev/" + d))
        for left in (WEAR, STEPS_FILE):
            if self.app.path(left).exists():
                self.app.path(left).unlink()
        subprocess.run(["sync"], check=True)

    def rewrite(self, binary: Path) -> tuple:
        """Seconds of the rewrite by the updater `binary`, its peak RSS in
        KiB and the seconds of each step (none from a build whose stand-in
        keeps no step times)."""
        self.restore()
        installed = self.app.path(UPDATE_DIR + "/updater")
        shutil.copyfile(binary, installed)
        os.chmod(installed, 0o755)
        seen = {}

        def on_progress(text: bytes):
            # Polled: a value that lasts only a moment (P 100 before C 0)
            # may be missed, so the end is the first text at or past it.
            m = re.match(rb"([A-Z]):(-?\d+):", text)
            if not m:
                return
            stage, v = m.group(1), int(m.group(2))
            now = time.monotonic()
            if stage == b"P" and v >= 20:
                seen.setdefault("start", now)
            if (stage == b"P" and v == 100) or stage in (b"C", b"R"):
                seen.setdefault("end", now)

        r = self.app.run("-r", "/volume1", program="/timed.sh", argv0="/timed.sh",
                         on_progress=on_progress, timeout=1800)
        if r.status != 0 or "start" not in seen or "end" not in seen:
            raise SystemExit(f"run failed: {r.status} {r.log_texts()[-5:]} {seen}")
        steps = self.app.read(STEPS_FILE)
        return (seen["end"] - seen["start"], peak_kib(self.app.read("/tmp/updater.time").decode()),
                rewrite_steps(steps.decode(), seen["start"], seen["end"]) if steps else None)

    def wear(self, binary: Path) -> dict:
        """Flash wear of one update by `binary`, in an untimed run that keeps
        the stand-in's wear trace."""
        sim = self.app.path("/dev/mtd.sim")
        sim.write_text(self.fl.sim() + f"wear={WEAR}\n")
        try:
            self.rewrite(binary)
        finally:
            sim.write_text(self.fl.sim())
        out = wear((self.app.read(WEAR) or b"").decode())
        out["changed"] = out["blocks"] = 0
        for d in self.devs:
            nbytes, nblocks = changed(self.saved / d, self.app.path("/dev/" + d), ERASE)
            out["changed"] += nbytes
            out["blocks"] += nblocks
        return out

    def floor(self) -> tuple:
        """Seconds of the floor and of each of its steps."""
        self.restore()
        script = FLOOR
        for dev, name in (("mtd1", "zImage"), ("mtd2", "rd.bin")):
            script += (f"part {self.app.path('/dev/' + dev)} "
                       f"{self.app.path(UPDATE_DIR + '/' + name)} "
                       f"{self.app.work / ('floor-' + dev)}\n")
        t0 = time.monotonic()
        r = subprocess.run(["/bin/bash", "-c", script], check=True, stdout=subprocess.PIPE,
                           env={**os.environ, "LC_ALL": "C"})
        secs = time.monotonic() - t0
        steps = dict.fromkeys(STEPS, 0.0)
        for line in r.stdout.decode().splitlines():
            t = [float(x) for x in line.split()]
            for k, step in enumerate(STEPS):
                steps[step] += t[k + 1] - t[k]
        return secs, steps

    def destroy(self) -> None:
        self.app.destroy()


def bench(size_mib: int, pairs: int, against: Optional[Path]) -> dict:
    b = Bench(size_mib)
    try:
        mine = Path(b.app.updater_bin)
        t = {"rewrite": [], "floor": [], "base": []}
        steps = {"rewrite": [], "floor": []}
        ratios, base_ratios, vs_base, peaks = [], [], [], []
        worn = b.wear(mine)
        # Interleaved, in every order in turn, so that a change of the
        # machine's load, and what one run leaves to the next (pages to
        # write back, a backup just deleted), fall on every side alike.
        orders = list(itertools.permutations(
            ["rewrite", "floor"] + (["base"] if against else [])))
        for i in range(pairs):
            for step in orders[i % len(orders)]:
                if step == "rewrite":
                    secs, peak, each = b.rewrite(mine)
                    peaks.append(peak)
                    steps["rewrite"].append(each)
                elif step == "base":
                    secs, _, _ = b.rewrite(against)
                else:
                    secs, each = b.floor()
                    steps["floor"].append(each)
                t[step].append(secs)
            ratios.append(t["rewrite"][-1] / t["floor"][-1])
            if against:
                base_ratios.append(t["base"][-1] / t["floor"][-1])
                vs_base.append(t["rewrite"][-1] / t["base"][-1])
        out = {"size": size_mib, "rewrite": statistics.median(t["rewrite"]),
               "floor": statistics.median(t["floor"]), "ratio": statistics.median(ratios),
               "low": min(ratios), "high": max(ratios), "peak_kib": max(peaks), **worn,
               "steps": {who: {s: statistics.median(e[s] for e in each if e) if any(each) else None
                               for s in STEPS} for who, each in steps.items()}}
        if against:
            out.update(base=statistics.median(t["base"]),
                       base_ratio=statistics.median(base_ratios),
                       vs=statistics.median(vs_base), vs_low=min(vs_base), vs_high=max(vs_base))
        return out
    finally:
        b.destroy()


def machine() -> str:
    cpus = len(os.sched_getaffinity(0))
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    return f"{cpus} of {os.cpu_count()} processors given, load average {load}"


def main(argv: list) -> int:
    ap = argparse.ArgumentParser(description="flash rewrite against the raw I/O floor")
    ap.add_argument("--pairs", type=int, default=5,
                    help="timed rounds per size (default 5; a multiple of 6 with --against)")
    ap.add_argument("--against", type=Path, metavar="BIN",
                    help="an earlier updater binary, timed in the same rounds")
    ap.add_argument("sizes", type=int, nargs="*", help="flash sizes in MiB (default 32 128 512)")
    args = ap.parse_args(argv)
    if os.geteuid() != 0:
        print("needs root (the fake appliance uses namespaces and chroot)", file=sys.stderr)
        return 2
    if args.pairs < 1:
        ap.error("--pairs must be at least 1")
    if args.against and not os.access(args.against, os.X_OK):
        ap.error(f"--against: {args.against} is not an executable")
    sizes = args.sizes or [32, 128, 512]
    print(f"before: {machine()}; {args.pairs} rounds per size")
    print(f"{'flash':>8} {'rewrite s':>10} {'floor s':>8} {'ratio':>6} {'spread':>11} "
          f"{'peak RSS KiB':>13} {'erased MiB':>11} {'written MiB':>12} {'changed MiB':>12} "
          f"{'in blocks MiB':>14}")
    rows = []
    for s in sizes:
        b = bench(s, args.pairs, args.against)
        rows.append(b)
        print(f"{b['size']:>5}MiB {b['rewrite']:>10.2f} {b['floor']:>8.2f} {b['ratio']:>6.2f} "
              f"{b['low']:>5.2f}-{b['high']:<5.2f} {b['peak_kib']:>13} "
              f"{b['erase'] / MIB:>11.2f} {b['write'] / MIB:>12.2f} "
              f"{b['changed'] / MIB:>12.2f} {b['blocks'] / MIB:>14.2f}", flush=True)
    print("steps, median s (rewrite / floor):")
    print(f"{'flash':>8} " + " ".join(f"{s:>15}" for s in STEPS))
    for b in rows:
        mine, floor = b["steps"]["rewrite"], b["steps"]["floor"]
        cells = [f"{mine[s]:.3f} / {floor[s]:.3f}" if mine[s] is not None else
                 f"? / {floor[s]:.3f}" for s in STEPS]
        print(f"{b['size']:>5}MiB " + " ".join(f"{c:>15}" for c in cells))
    if args.against:
        print(f"against {args.against}:")
        print(f"{'flash':>8} {'its rewrite s':>14} {'its ratio':>10} {'this/its':>9} "
              f"{'spread':>11}")
        for b in rows:
            print(f"{b['size']:>5}MiB {b['base']:>14.2f} {b['base_ratio']:>10.2f} {b['vs']:>9.3f} "
                  f"{b['vs_low']:>5.3f}-{b['vs_high']:<5.3f}")
    print(f"after: {machine()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
