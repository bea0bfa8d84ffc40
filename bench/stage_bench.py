#!/usr/bin/python3
"""Staging benchmark: an update run (noflashupdate, -x) in the fake appliance
that decompresses a system archive of SIZE_MIB MiB onto the volume and writes
its checksum file, against the floor of the same work done by `xz -dc` and
`cksum` alone on the same archive. Prints both times, their ratio and the
peak resident memory of the updater and its children.

    sudo bench/stage_bench.py [SIZE_MIB]      (default 512; needs a build)
"""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "appliance"))

from appliance import Appliance, Layout  # noqa: E402
from post_fixtures import layout, package, seal  # noqa: E402


def make_archive(path, size_mib):
    """An xz archive of size_mib MiB of random text over 32 letters (about
    5 bits of entropy per byte)."""
    table = bytes(b"abcdefghijklmnopqrstuvwxyz \n./-_"[i % 32] for i in range(256))
    xz = subprocess.Popen(["xz", "-T0", "-3", "-c"], stdin=subprocess.PIPE,
                          stdout=open(path, "wb"))
    for _ in range(size_mib):
        xz.stdin.write(os.urandom(1 << 20).translate(table))
    xz.stdin.close()
    assert xz.wait() == 0


def measured(fn):
    """Runs fn in a child process; returns (seconds, peak RSS in KiB of that
    child and every process it waited for)."""
    t = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            fn()
            os._exit(0)
        except BaseException:
            os._exit(1)
    _, status, usage = os.wait4(pid, 0)
    assert status == 0
    return time.monotonic() - t, usage.ru_maxrss


def floor(archive, workdir):
    out = os.path.join(workdir, "floor.tar")
    res = measured(lambda: subprocess.run(
        f"xz -dc -- '{archive}' > '{out}' && cksum '{out}' >/dev/null", shell=True, check=True))
    os.unlink(out)
    return res


def main():
    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    work = tempfile.mkdtemp(prefix="stage-bench-", dir="/tmp")
    archive = os.path.join(work, "hda1.tgz")
    make_archive(archive, size_mib)
    pkg = package(with_extras=False, extractsize=size_mib * 1024)
    del pkg["hda1.tgz"]
    app = Appliance.build(Layout(**layout(pkg, system_disk=False)))
    try:
        seal(app)
        dest = app.path(f"{app.layout.update_dir}/hda1.tgz")
        floor_s, floor_kib = floor(archive, work)

        def run():
            r = app.run("-x", timeout=3600)
            assert r.status == 0, r.syslog
        # The same run without the archive: what the harness and the rest of
        # the run cost.
        base_s, _ = measured(run)
        subprocess.run(["cp", archive, str(dest)], check=True)
        run_s, run_kib = measured(run)
        assert app.path("/volume1/QuorUpgrade.tar").stat().st_size == size_mib << 20
        stage_s = run_s - base_s
        print(f"archive        {os.path.getsize(archive) / 2**20:.1f} MiB xz -> {size_mib} MiB")
        print(f"floor          {floor_s:.2f} s (xz -dc > file; cksum file), "
              f"peak RSS {floor_kib / 1024:.1f} MiB")
        print(f"updater run    {run_s:.2f} s, of which {base_s:.2f} s are the same run without "
              f"the archive; peak RSS {run_kib / 1024:.1f} MiB (largest process of the run)")
        print(f"ratio          {stage_s / floor_s:.2f} (staging), "
              f"{run_s / floor_s:.2f} (whole run)")
    finally:
        app.destroy()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
