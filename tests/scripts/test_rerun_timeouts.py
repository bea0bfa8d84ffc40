"""scripts/rerun_timeouts.py on a small CTest project made for each case, whose
tests pass, fail or run past their time limit on their first run and may act
otherwise on the next (each counts its runs in a file beside the project)."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "rerun_timeouts.py"

# Far below the sleep of a test that runs past it, far above what the shell
# of any other test takes on a loaded machine.
LIMIT = 10

PASS = "exit 0"
ASSERT = "echo 'Expected equality of these values: 1, 2' >&2; exit 1"
CRASH = "kill -SEGV $$"
HANG = "exec sleep 600"


def project(tmp_path, tests):
    """A CTest project with one test per (name, first run, later runs) and
    its build directory; the tests that hang get the short time limit."""
    src = tmp_path / "src"
    src.mkdir()
    lines = ["cmake_minimum_required(VERSION 3.21)", "project(rerun NONE)", "enable_testing()"]
    for name, first, later in tests:
        runs = tmp_path / f"{name}.runs"
        script = (f"echo run >> '{runs}'; "
                  f"if [ \"$(wc -l < '{runs}')\" -eq 1 ]; then {first}; else {later}; fi")
        (src / f"{name}.sh").write_text(script + "\n")
        lines.append(f"add_test(NAME {name} COMMAND /bin/sh {src / (name + '.sh')})")
        if HANG in (first, later):
            lines.append(f"set_tests_properties({name} PROPERTIES TIMEOUT {LIMIT})")
    (src / "CMakeLists.txt").write_text("\n".join(lines) + "\n")
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(src), "-B", str(build)], check=True,
                   capture_output=True, timeout=120)
    return build


def runs(tmp_path, name):
    f = tmp_path / f"{name}.runs"
    return len(f.read_text().splitlines()) if f.exists() else 0


def rerun(build, *first_only):
    return subprocess.run(
        [sys.executable, str(SCRIPT), "t", "--test-dir", str(build), "--output-on-failure",
         "--", *first_only],
        capture_output=True, text=True, timeout=300)


def summary(out):
    lines = [line for line in out.splitlines() if line.startswith("=== t: run twice: ")]
    assert len(lines) <= 1, out
    return lines[0] if lines else None


def test_a_test_past_its_time_limit_once_is_run_again_and_named(tmp_path):
    build = project(tmp_path, [("ok", PASS, PASS), ("slow_once", HANG, PASS)])
    r = rerun(build)
    assert r.returncode == 0, r.stdout + r.stderr
    assert summary(r.stdout) == \
        "=== t: run twice: slow_once (first run: Timeout, second: Passed)"
    assert (runs(tmp_path, "ok"), runs(tmp_path, "slow_once")) == (1, 2)


def test_a_test_past_its_time_limit_twice_fails_and_is_named(tmp_path):
    # Both time out together in the first run (-j 2 there only); the second
    # run takes them one at a time.
    build = project(tmp_path, [("hangs", HANG, HANG), ("slow_once", HANG, PASS)])
    r = rerun(build, "-j", "2")
    assert r.returncode == 1, r.stdout + r.stderr
    line = summary(r.stdout)
    assert line is not None, r.stdout
    named = sorted(line.removeprefix("=== t: run twice: ").split("; "))
    assert named == ["hangs (first run: Timeout, second: Timeout)",
                     "slow_once (first run: Timeout, second: Passed)"]
    assert (runs(tmp_path, "hangs"), runs(tmp_path, "slow_once")) == (2, 2)


@pytest.mark.parametrize("tests, failed", [
    # An assertion that fails once is not hidden by a pass on a second run.
    ([("ok", PASS, PASS), ("assert_once", ASSERT, PASS)], "assert_once (Failed)"),
    ([("crash_once", CRASH, PASS)], "crash_once (SEGFAULT)"),
    # Beside another failure a time limit is not run again either: the
    # command fails whatever it would give.
    ([("assert_once", ASSERT, PASS), ("slow_once", HANG, PASS)], "assert_once (Failed)"),
], ids=["assertion", "crash", "assertion-beside-time-limit"])
def test_any_other_failure_fails_and_nothing_is_run_again(tmp_path, tests, failed):
    build = project(tmp_path, tests)
    r = rerun(build, "-j", "2")
    assert r.returncode == 1, r.stdout + r.stderr
    assert summary(r.stdout) is None, r.stdout
    assert "=== t: failed, not run again" in r.stdout and failed in r.stdout, r.stdout
    assert [runs(tmp_path, name) for name, _, _ in tests] == [1] * len(tests)


def test_a_test_that_cannot_start_fails(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.21)\nproject(rerun NONE)\nenable_testing()\n"
        f"add_test(NAME gone COMMAND {tmp_path / 'no-such-program'})\n")
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(src), "-B", str(build)], check=True,
                   capture_output=True, timeout=120)
    r = rerun(build)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "gone (Not Run)" in r.stdout and summary(r.stdout) is None, r.stdout
