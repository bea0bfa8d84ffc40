"""Helpers for the scenarios that interrupt a flash update and run it again:
a second run on the flash that the first one left, and the judgement of what
the second run left."""

from test_flash_run import BACKUP_DIR, DEVICES, SmallFlash, flash_state, state_diff

MARK = f"{BACKUP_DIR}/.unfinished"


def traced_small_flash() -> SmallFlash:
    """The small flash after a clean small update with the stand-in's trace
    on; the run's flash operations in `ops`, in order."""
    sf = SmallFlash()
    r = sf.run("-r", "/volume1", trace=True)
    assert r.status == 0, r.log_texts()
    sf.ops = sf.trace()
    return sf


def rerun(sf, *args, sim: str = "", timeout: float = 300, strace=None):
    """Runs the update again on the flash as the last run left it: the
    stand-in's windows are kept, its kill, fault and trace keys dropped.
    A run that outlasts `timeout` seconds is killed and fails the test.
    `strace` as Appliance.run takes it."""
    app = sf.app
    kept = [line for line in app.read("/dev/mtd.sim").decode().splitlines()
            if line.split("=", 1)[0].strip() in ("erasesize",) or ".offset" in line]
    app.write("/dev/mtd.sim", "\n".join(kept) + "\n" + sim)
    for p in ("/tmp/update.progress", "/var/log/quorupdate.log"):
        app.path(p).unlink(missing_ok=True)
    return app.run(*args, record_progress=True, timeout=timeout, strace=strace)


def backup_complete(sf) -> bool:
    """The first run's backup is still there, marked, with every device as it
    was before the first run."""
    app = sf.app
    if not app.path(MARK).exists():
        return False
    return all(app.read(f"{BACKUP_DIR}/mtd_{p.name}") == data
               for p, data in zip(sf.fl.partitions, sf.fl.device_bytes()))


def judge(sf, r, what: str) -> list:
    """Either exit 0 with the flash wholly new and no backup left, or a
    failure with the flash wholly old or the first backup still complete."""
    got = flash_state(sf.app)
    if r.status == 0:
        problems = [f"{what}: {d}" for d in state_diff(got, sf.new)]
        if sf.app.path(BACKUP_DIR).exists():
            problems.append(f"{what}: b@ckup left behind")
        if not r.has_log(r"Congratulations"):
            problems.append(f"{what}: no congratulation")
        return problems
    if state_diff(got, sf.old) == [] or backup_complete(sf):
        return []
    return [f"{what}: status {r.status}, flash {state_diff(got, sf.old)}, backup lost"]


__all__ = ["DEVICES", "MARK", "backup_complete", "judge", "rerun"]
