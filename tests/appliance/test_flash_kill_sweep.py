"""The updater killed between any two flash operations of a clean RedBoot
update (a power cut), then the same update run again: the second run never
reports a mixed flash as good and never loses the first run's backup. The
points are split into chunks, each its own CTest entry with its own
appliance, so that they run in parallel."""

import pytest

from flash_rerun import judge, rerun
from test_flash_run import SmallFlash

CHUNKS = 4


@pytest.fixture(scope="module")
def sweep_flash():
    sf = SmallFlash()
    r = sf.run("-r", "/volume1", trace=True)
    assert r.status == 0, r.log_texts()
    sf.ops = sf.trace()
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
