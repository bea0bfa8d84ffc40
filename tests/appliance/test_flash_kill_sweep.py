"""The updater killed between any two flash operations of a clean RedBoot
update (a power cut), then the same update run again: the second run never
reports a mixed flash as good and never loses the first run's backup. Then
the run that restores from that backup is itself cut at every operation of
its restore, and run a third time. The points are split into chunks, each
its own CTest entry with its own appliance, so that they run in parallel."""

import pytest

from flash_rerun import judge, rerun, traced_small_flash

CHUNKS = 4


@pytest.fixture(scope="module")
def sweep_flash():
    sf = traced_small_flash()
    yield sf
    sf.app.destroy()


@pytest.mark.parametrize("chunk", [f"chunk{i}" for i in range(CHUNKS)])
def test_kill_at_every_operation_then_run_again(sweep_flash, chunk):
    sf = sweep_flash
    n = len(sf.ops)
    assert n > 40
    i = int(chunk[5:])
    problems = []
    for k in range(1 + i, n + 1, CHUNKS):
        first = sf.run("-r", "/volume1", sim=f"kill={k}\n")
        assert first.status != 0, f"kill={k}: the first run was not killed"
        r = rerun(sf, "-r", "/volume1")
        problems += judge(sf, r, f"kill={k} ({' '.join(sf.ops[k - 1])})")
        if r.status != 0:
            problems.append(f"kill={k}: second run failed with {r.status}")
    assert problems == [], "\n".join(problems)


# Every FIRST_STRIDE-th point of the clean run is cut a second time, across
# the restore that the next run makes from the first run's backup: before
# each of its operations that change the flash (a cut before a read or a
# geometry request leaves what a cut before the next change leaves).
FIRST_STRIDE = 4
CHANGES = {"erase", "write", "setsize", "setentry", "dirwrite"}


@pytest.mark.parametrize("chunk", [f"chunk{i}" for i in range(CHUNKS)])
def test_second_cut_across_the_restore_then_run_again(sweep_flash, chunk):
    sf = sweep_flash
    clean = [(op, dev) for op, dev, _ in sf.ops]
    i = int(chunk[5:])
    problems, pairs = [], 0
    for k in range(1 + i * FIRST_STRIDE, len(sf.ops) + 1, CHUNKS * FIRST_STRIDE):
        what = f"kill={k}"
        if sf.run("-r", "/volume1", sim=f"kill={k}\n").status == 0:
            problems.append(f"{what}: the first run was not killed")
            continue
        # The restore's operations: what the next run does before its own
        # rewrite, which then repeats the clean run's operations.
        r = rerun(sf, "-r", "/volume1", sim="trace=/dev/mtd.trace\n")
        second = [tuple(ln.split()[:2]) for ln in
                  (sf.app.read("/dev/mtd.trace") or b"").decode().splitlines()]
        restore = len(second) - len(clean)
        if r.status != 0 or restore < 0 or second[restore:] != clean:
            problems.append(f"{what}: the recovery run did not end as a clean run ({r.status})")
            continue
        for j in [j for j in range(1, restore + 1) if second[j - 1][0] in CHANGES]:
            if sf.run("-r", "/volume1", sim=f"kill={k}\n").status == 0:
                problems.append(f"{what}: the first run was not killed")
                continue
            cut = rerun(sf, "-r", "/volume1", sim=f"kill={j}\n")
            if cut.status == 0:
                problems.append(f"{what} then kill={j}: the second run was not killed")
                continue
            third = rerun(sf, "-r", "/volume1")
            pairs += 1
            problems += judge(sf, third, f"{what} ({' '.join(sf.ops[k - 1])}), then kill={j} "
                              f"({' '.join(second[j - 1])})")
            if third.status != 0:
                problems.append(f"{what} then kill={j}: third run failed with {third.status}")
    assert pairs > 10
    print(f"{chunk}: {pairs} pairs of cuts")
    assert problems == [], "\n".join(problems)
