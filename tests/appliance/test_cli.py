"""Command line of the updater: help, invalid options, mode refusals, and the
progress file and update log that every invocation leaves."""

import fcntl
import os
import re
from pathlib import Path

import pytest

HELP_LINES = [
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to QuorUpgrade.tar, default to mv hda1.tgz to QuorUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
]

INVALID_PROGRESS = b"A:-21:      "
LOG_ERR = 3


@pytest.mark.parametrize("args, logged", [
    (["-z"], r"updater: invalid option \[\?\]"),
    (["-f", "x"], r"updater: invalid option \[f\]"),
    (["-b", "x"], r"updater: invalid option \[b\]"),
    (["-v"], r"updater: invalid option \[\?\]"),          # missing argument
    (["-k", "foo"], r"updater: invalid option for -k \[pre/post\]"),
    (["-k", "pref"], r"updater: invalid option for -k \[pre/post\]"),
    (["-g", "-x", "-q", "-h"], r"updater: invalid option \[\?\]"),  # stops before -h
])
def test_invalid_option_is_refused(make_appliance, args, logged):
    app = make_appliance()
    r = app.run(*args)
    assert r.status == 255
    assert r.progress == INVALID_PROGRESS
    errs = [ln.text for ln in r.syslog if ln.priority == LOG_ERR]
    assert any(re.fullmatch(r"\S+:\d+ " + logged, t) for t in errs), errs
    assert any(re.fullmatch(r"\S+:\d+ Start of the updater\.\.\.", t) for t in errs), errs
    assert r.update_log_texts() == ["Start of the update..."]


@pytest.mark.parametrize("args", [["-h"], ["-h", "-z"], ["-p", "-h"], ["-v", "/volume2", "-h"]])
def test_help(make_appliance, args):
    app = make_appliance()
    r = app.run(*args)
    assert r.status == 0
    lines = r.stdout.splitlines()
    assert lines[-7:] == HELP_LINES
    assert r.progress is None
    assert r.update_log_texts() == ["Start of the update..."]


def test_help_in_network_install_and_appended_log(make_appliance):
    app = make_appliance(initrd=False)
    app.write("/var/log/quorupdate.log", "2020/01/01 00:00:00\tolder line\n")
    r = app.run("-h")
    assert r.status == 0
    assert r.update_log_texts() == ["older line", "Start of the update..."]


def test_on_disk_check_refused_outside_network_install(make_appliance):
    app = make_appliance(initrd=True)
    r = app.run("-d", "/volume1/upd@te")
    assert r.status == 255
    assert r.progress is None
    assert r.has_log(r"^\S+:\d+ Bad parameters: is network install: 0$")


def test_progress_written_over_longer_text_without_truncation(make_appliance):
    app = make_appliance()
    app.write("/tmp/update.progress", b"P:100:      XYZW")
    r = app.run("-z")
    assert r.status == 255
    assert r.progress == INVALID_PROGRESS + b"XYZW"


def test_progress_dropped_while_another_process_holds_the_lock(make_appliance):
    app = make_appliance()
    path = app.write("/tmp/update.progress", b"C:50:      ")
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = app.run("-z")
    assert r.status == 255
    assert r.progress == b"C:50:      "


def test_progress_file_symlink_is_not_followed(make_appliance):
    app = make_appliance()
    target = app.write("/tmp/victim", b"precious")
    os.symlink("/tmp/victim", app.path("/tmp/update.progress"))
    r = app.run("-z")
    assert r.status == 255
    assert target.read_bytes() == b"precious"
    assert os.path.islink(app.path("/tmp/update.progress"))


def test_invalid_option_progress_recorded_in_order(make_appliance):
    app = make_appliance()
    r = app.run("-k", "x", record_progress=True)
    assert r.status == 255
    assert r.progress_sequence == [("A", -21)]


SOURCE = Path(__file__).resolve().parents[2]


def _readme_results():
    """The rows of the README's results table: result -> exit status."""
    text = (SOURCE / "README.md").read_text()
    section = text.split("### Exit status and results", 1)[1].split("\n### ", 1)[0]
    rows = {}
    for line in section.splitlines():
        m = re.match(r"\| (-?\d+) \| (\d+) \| \S", line)
        if m:
            assert int(m.group(1)) not in rows, line
            rows[int(m.group(1))] = int(m.group(2))
    return rows


def _defined_results():
    """The result codes of the program: the UPDT_RESULT enumeration."""
    header = (SOURCE / "updater/common/updater.h").read_text()
    body = re.search(r"typedef enum \{(.*?)\} UPDT_RESULT;", header, re.S).group(1)
    codes = {name: int(value) for name, value in re.findall(r"(UPDT_\w+) = (-?\d+)", body)}
    # Every member has a value of its own, written out.
    assert len(codes) == len(re.findall(r"\bUPDT_\w+", body)), body
    return codes


def test_readme_results_table_matches_the_result_codes():
    rows = _readme_results()
    codes = _defined_results()
    assert "UPDT_ERR_RUN_IN_PROGRESS" in codes and rows  # both were read
    assert set(rows) == set(codes.values()), (
        f"codes without a row: {sorted(set(codes.values()) - set(rows))}, "
        f"rows without a code: {sorted(set(rows) - set(codes.values()))}")
    for result, status in rows.items():
        assert status == result % 256, result
