#!/usr/bin/env python3
"""Cost of the RedBoot flash rewrite against the raw I/O floor.

Builds a fake appliance (tests/appliance) whose simulated flash is SIZE MiB
(default: 64 and 128), runs one small update (`-r /volume1`) that rewrites
zImage and rd.gz with images filling nearly all of the flash, and times

  rewrite  the updater from the start of the partition backup (progress
           P 20) to the end of the rewrite (P 100,
           or the post-action's C 0 that follows at once): backup, erase, write
           and read-back of every partition, through the flash stand-in;
  floor    the same I/O on the same files with standard tools, in one shell
           run: each rewritten partition read once for its backup (dd),
           filled with 0xFF (tr, dd), written with its image (dd) and read
           back and compared (cmp).

It also reports the updater's peak resident memory (/usr/bin/time -v inside
the appliance). Needs root and a built tree (build/default), like the
appliance tests.

    sudo bench/flash_rewrite.py [SIZE_MIB ...]
"""

import os
import random
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "appliance"))

from appliance import DEFAULT_PACKAGE_VERSION, Appliance, Layout  # noqa: E402
from flash import FlashLayout, Partition  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
ERASE = 128 * KIB
UPDATE_DIR = "/volume1/upd@te"

# Runs the updater under /usr/bin/time with the program path that gives it
# its update directory.
TIMED = f"""#!/bin/bash
exec /usr/bin/time -v -o /tmp/updater.time /bin/bash -c 'exec -a "$0" "$0" "$@"' \\
    {UPDATE_DIR}/updater "$@"
"""

FLOOR = r"""set -e
part() {  # device image backup
    size=$(stat -c %s "$1")
    dd if="$1" of="$3" bs=16384 status=none
    tr '\000' '\377' < /dev/zero | dd of="$1" bs=512K count=$((size / 524288)) \
        iflag=fullblock conv=notrunc status=none
    dd if="$2" of="$1" bs=16384 conv=notrunc status=none
    cmp -n "$(stat -c %s "$2")" "$2" "$1"
}
"""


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
    images = {"zImage": rng.randbytes(zimage - 3 * 16 * KIB - 5),
              "rd.bin": rng.randbytes(rd - 2 * ERASE + 7)}
    return FlashLayout(partitions=parts, erasesize=ERASE), images


def peak_kib(text: str) -> int:
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    return int(m.group(1)) if m else -1


def bench(size_mib: int) -> dict:
    fl, images = layout(size_mib * MIB)
    app = Appliance.build(Layout(files=fl.files(), proc={**Layout().proc, **fl.proc()},
                                 package={"VERSION": dict(DEFAULT_PACKAGE_VERSION), **images}))
    try:
        app.write("/timed.sh", TIMED, mode=0o755)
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

        r = app.run("-r", "/volume1", program="/timed.sh", argv0="/timed.sh",
                    on_progress=on_progress, timeout=1800)
        if r.status != 0 or "start" not in seen or "end" not in seen:
            raise SystemExit(f"run failed: {r.status} {r.log_texts()[-5:]} {seen}")
        rewrite = seen["end"] - seen["start"]
        peak = peak_kib(app.read("/tmp/updater.time").decode())

        # The floor, on the same device files and images.
        script = FLOOR
        for dev, name in (("mtd1", "zImage"), ("mtd2", "rd.bin")):
            script += (f"part {app.path('/dev/' + dev)} {app.path(UPDATE_DIR + '/' + name)} "
                       f"{app.work / ('floor-' + dev)}\n")
        t0 = time.monotonic()
        subprocess.run(["/bin/sh", "-c", script], check=True)
        floor = time.monotonic() - t0
        return {"size": size_mib, "rewrite": rewrite, "floor": floor,
                "ratio": rewrite / floor, "peak_kib": peak}
    finally:
        app.destroy()


def main(argv: list) -> int:
    if os.geteuid() != 0:
        print("needs root (the fake appliance uses namespaces and chroot)", file=sys.stderr)
        return 2
    sizes = [int(a) for a in argv] or [64, 128]
    print(f"{'flash':>8} {'rewrite s':>10} {'floor s':>8} {'ratio':>6} {'peak RSS KiB':>13}")
    for s in sizes:
        b = bench(s)
        print(f"{b['size']:>5}MiB {b['rewrite']:>10.2f} {b['floor']:>8.2f} {b['ratio']:>6.2f} "
              f"{b['peak_kib']:>13}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
