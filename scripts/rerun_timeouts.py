#!/usr/bin/env python3
"""Runs ctest and runs once more the tests that ended by their time limit,
and those only.

Usage: rerun_timeouts.py NAME [CTEST_ARG...] [-- FIRST_RUN_ARG...]

The first run is `ctest CTEST_ARG... FIRST_RUN_ARG...` (e.g. `--preset ppc --
-j 4 -LE long`). When every test that failed there ended by its time limit
(CTest's "Timeout"), `ctest CTEST_ARG... --rerun-failed` runs them once more,
one at a time, and one line names each of them with what it gave each time
("; " between two tests):

    === NAME: run twice: TEST (first run: Timeout, second: Passed)

Exits 0 when the first run passes, or when it failed by time limits alone and
the second run passes; 1 otherwise. A test that failed in any other way (an
assertion, a crash, a test that could not start) is not run again and fails
the command, as does a failed run that names no failed test.

What each failed test gave is read from the list that ends CTest's output
("The following tests FAILED:", one "N - NAME (STATUS)" a line); a line there
that cannot be read counts as a failure that is no time limit.
"""

import re
import subprocess
import sys

FAILED_HEADER = "The following tests FAILED:"
FAILED_LINE = re.compile(r"\s*(\d+) - (.*) \(([^()]*)\)")
TIMEOUT = "Timeout"


def run_ctest(args):
    """Runs ctest with args, passing its output through; returns its exit
    status and the failed tests it listed as (name, status) pairs, or None
    for the list when a line of it cannot be read."""
    proc = subprocess.Popen(["ctest", *args], stdout=subprocess.PIPE, text=True,
                            errors="replace")
    lines = []
    for line in proc.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        lines.append(line.rstrip("\n"))
    status = proc.wait()
    # The list is the last thing CTest writes to its standard output; a test's
    # own output (--output-on-failure) comes before it.
    try:
        start = len(lines) - lines[::-1].index(FAILED_HEADER)
    except ValueError:
        return status, []
    failed = []
    for line in lines[start:]:
        if not line.strip():
            continue
        m = FAILED_LINE.fullmatch(line)
        if not m:
            return status, None
        failed.append((m.group(2), m.group(3)))
    return status, failed


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    name = argv[1]
    args = argv[2:]
    first_only = []
    if "--" in args:
        at = args.index("--")
        args, first_only = args[:at], args[at + 1:]

    status, failed = run_ctest(args + first_only)
    if status == 0:
        return 0
    if not failed:
        what = "a list of failed tests it did not end with" if failed is None else "no failed test"
        print(f"=== {name}: ctest failed (exit {status}) with {what}", flush=True)
        return 1
    other = [(t, s) for t, s in failed if s != TIMEOUT]
    if other:
        listed = ", ".join(f"{t} ({s})" for t, s in failed)
        print(f"=== {name}: failed, not run again (only a time limit is): {listed}",
              flush=True)
        return 1

    names = [t for t, _ in failed]
    print(f"=== {name}: running once more what ended by its time limit: {', '.join(names)}",
          flush=True)
    # The first run failed, so it left the list that --rerun-failed reads
    # (Testing/Temporary/LastTestsFailed.log): the tests just named.
    # --no-tests=error: a second run that finds nothing to run is no pass.
    status, again = run_ctest(args + ["--rerun-failed", "--no-tests=error"])
    second = dict(again or [])
    if status != 0 and not second:
        # The failed run names none of them: none of them counts as passed.
        second = {t: "not known (ctest failed)" for t in names}
    summary = "; ".join(
        f"{t} (first run: {TIMEOUT}, second: {second.get(t, 'Passed')})" for t in names)
    print(f"=== {name}: run twice: {summary}", flush=True)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
