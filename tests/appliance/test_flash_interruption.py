"""A flash whose image directory cannot be trusted is never written, a second
run that has to roll back puts back the flash from before the first run, and
a rollback that meets a fault at any of its own operations restores every
other partition and keeps the backup."""

import pytest

from flash import FlashLayout, Partition
from flash_rerun import MARK, backup_complete, rerun, traced_small_flash
from test_flash_run import (BACKUP_DIR, SMALL_IMAGES, SMALL_PARTITIONS, build,
                            flash_state, images_for, old_state, state_diff)

TRACE = "/dev/mtd.trace"


def small(**changes) -> list:
    """The small flash with some records moved: name -> (base, size)."""
    out = []
    for p in SMALL_PARTITIONS:
        base, size = changes.get(p.name, (p.base, p.size))
        out.append(Partition(p.name, base, size, min(p.data_length, size)))
    return out


@pytest.mark.parametrize("case, parts", [
    ("records overlap", small(zImage=(0x08000, 0xA000))),
    ("rd.gz before zImage on the flash",
     small(zImage=(0x18000, 0x8000), **{"rd.gz": (0x08000, 0x10000)})),
    ("a record past the flash", small(vendor=(0x28000, 0x4000))),
    # A record without a partition of the table right behind zImage: the
    # block that zImage needs is taken from rd.gz, and zImage's new end
    # would cover it.
    ("re-layout over a record that does not move",
     small(**{"rd.gz": (0x12000, 0xE000)}) + [Partition("extra", 0x10000, 0x2000, 0x100)]),
])
def test_untrustworthy_directory_is_never_written(case, parts):
    fl = FlashLayout(partitions=parts, erasesize=0x2000, seed=3,
                     extra_sim={"trace": TRACE})
    images = images_for(SMALL_IMAGES, seed=11)
    app = build(fl, images)
    try:
        r = app.run("-r", "/volume1", record_progress=True)
        assert r.status == 19, (case, r.log_texts())
        assert r.progress_sequence[-1] == ("P", -19)
        assert r.has_log(r"fail to initialize patch info")
        ops = {line.split()[0] for line in (app.read(TRACE) or b"").decode().splitlines()}
        assert not ops & {"erase", "write", "setsize", "setentry", "unlock"}, case
        devices = [app.read(f"/dev/mtd{k}") for k in range(len(parts))]
        assert devices == fl.device_bytes(), case
        assert not app.path(BACKUP_DIR).exists()
    finally:
        app.destroy()


@pytest.fixture(scope="module")
def sf():
    s = traced_small_flash()
    yield s
    s.app.destroy()


def test_second_run_that_rolls_back_puts_back_the_flash_of_before_the_first(sf):
    # Killed at each write into zImage and rd.gz; the second run restores the
    # flash from the first run's backup, then its own rewrite of vendor fails
    # at every attempt and it rolls back.
    points = [k for k, (op, dev, _) in enumerate(sf.ops, 1)
              if op == "write" and dev in ("mtd1", "mtd2")]
    assert points
    problems = []
    for k in points:
        first = sf.run("-r", "/volume1", sim=f"kill={k}\n")
        assert first.status != 0
        assert sf.app.path(MARK).exists()
        r = rerun(sf, "-r", "/volume1", sim="fail.write.mtd3=1,2,3\n")
        what = f"kill={k}"
        if r.status != 20:
            problems.append(f"{what}: status {r.status}")
        if not r.has_log(r"found the backup of an unfinished update"):
            problems.append(f"{what}: the unfinished update was not found")
        problems += [f"{what}: {d}" for d in state_diff(flash_state(sf.app), sf.old)]
        if sf.app.path(BACKUP_DIR).exists():
            problems.append(f"{what}: b@ckup left behind")
    assert problems == [], "\n".join(problems)


def test_relayout_that_fails_before_any_write_rolls_back_nothing(sf):
    # zImage needs one more block and no movable partition has one to spare:
    # the re-layout fails before anything is written, and the rollback has
    # nothing to put back.
    images = sf.images
    sf.images = images_for({"zImage": 0x9000, "rd.gz": 0x10000, "vendor": 0x3000}, seed=11)
    try:
        r = sf.run("-r", "/volume1", trace=True)
    finally:
        sf.images = images
    assert r.status == 20, r.log_texts()
    assert r.has_log(r"negative balance")
    assert not r.has_log(r"QUORMTDErasePartition\(")
    assert not {op for op, _, _ in sf.trace()} & {"erase", "write", "setsize", "setentry"}
    assert state_diff(flash_state(sf.app), old_state(sf.fl)) == []
    assert not sf.app.path(BACKUP_DIR).exists()


def test_rollback_with_a_fault_at_each_of_its_operations(sf):
    # vendor's directory entry cannot be written: zImage, rd.gz and vendor
    # are put back. Then each operation of that rollback fails in turn.
    base = "fail.setentry.mtd5=3"
    r = sf.run("-r", "/volume1", sim=base + "\n", trace=True)
    assert r.status == 20 and not r.has_log(r"UPDTRollBack\(\) fail"), r.log_texts()
    ops = sf.trace()
    start = ops.index(("setentry", "mtd5", "3")) + 1
    rollback = ops[start:]
    kinds = {op for op, _, _ in rollback}
    assert kinds >= {"setsize", "unlock", "erase", "write", "read", "setentry"}
    problems = []
    for op, dev, k in rollback:
        key = f"fail.{op}.{dev}"
        sim = f"{base},{k}\n" if key == "fail.setentry.mtd5" else f"{base}\n{key}={k}\n"
        r = sf.run("-r", "/volume1", sim=sim)
        what = f"{key}={k}"
        if r.status != 20:
            problems.append(f"{what}: status {r.status}")
            continue
        got = flash_state(sf.app)
        if r.has_log(r"UPDTRollBack\(\) fail"):
            # The failure is reported, b@ckup is kept whole, and every other
            # partition is restored all the same.
            if not backup_complete(sf):
                problems.append(f"{what}: backup not kept")
            for j, (g, w) in enumerate(zip(got["devices"], sf.old["devices"])):
                if f"mtd{j}" not in (dev, "mtd5") and g != w:
                    problems.append(f"{what}: mtd{j} not restored")
        else:
            problems += [f"{what}: {d}" for d in state_diff(got, sf.old)]
            if sf.app.path(BACKUP_DIR).exists():
                problems.append(f"{what}: b@ckup left behind")
    assert problems == [], "\n".join(problems)
