"""The update run from start to end, for runs that need neither a flash
branch nor the staging: progress, messages, logs and exit status."""

import errno
import re

import pytest

from appliance import CONGRATS, TARGET


def failed_line(n):
    return f"Failed to accomplish the update! (errno = {n})"


def small_update(make_appliance, **layout):
    package = layout.pop("package", None)
    app = make_appliance(**layout) if package is None else make_appliance(package=package, **layout)
    app.write(f"{app.layout.update_dir}/noflashupdate", "")
    return app


@pytest.mark.parametrize("args, final", [
    (["-r", "/volume1"], "R"),
    (["-r", "/volume1", "-s"], "S"),
    (["-g"], "R"),
    (["-g", "-s"], "S"),
])
def test_run_without_flash_or_staging_succeeds(make_appliance, args, final):
    app = small_update(make_appliance)
    r = app.run(*args, record_progress=True)
    assert r.status == 0, r.syslog
    assert r.progress_sequence == [("C", 0), ("C", 100), (final, 0), (final, 0)]
    assert r.update_log_texts() == ["Start of the update...", CONGRATS]
    assert r.has_log(r"^\S+:\d+ ==== Skip flash update ====$")
    assert r.has_log(r"^\S+:\d+ " + re.escape(CONGRATS) + "$")
    # The buffer release is made at the end of every run; this kernel lacks it.
    assert r.has_log(r"fail to malloc mtd driver buffer, error = 38, ")
    assert r.message is None


def test_final_progress_bytes_after_success(make_appliance):
    app = small_update(make_appliance)
    app.write("/tmp/update.progress", b"P:100:      ")
    r = app.run("-r", "/volume1")
    assert r.status == 0
    assert r.progress == b"R:0:        "


def test_small_update_identity_mismatch_ends_with_12(make_appliance):
    app = small_update(make_appliance, platform={"unique": "quor_ppc_other"})
    r = app.run("-r", "/volume1", record_progress=True)
    assert r.status == 12
    assert r.progress_sequence == [("A", -12)]
    assert r.has_log(r"Org Unique = \[quor_ppc_other\], New Unique=\[quor_ppc_qs200\]")
    assert r.has_log(r"fail to analyze smallupdate Unique")
    assert r.update_log_texts() == ["Start of the update...", failed_line(12)]
    assert r.has_log(r"^\S+:\d+ " + re.escape(failed_line(12)) + "$")


def test_small_update_identity_ignores_case(make_appliance):
    app = small_update(make_appliance, platform={"unique": "QUOR_PPC_QS200"})
    r = app.run("-r", "/volume1")
    assert r.status == 0


# Under qemu-ppc the target's call 405 is the emulator's clock_adjtime64,
# which it answers itself for the run's null argument: the launcher's filter
# on this machine's call 405 never sees it.
EMULATED_405 = pytest.mark.skipif(TARGET == "ppc", reason="no failure of call 405 can be "
                                  "injected under qemu-ppc")


@pytest.mark.parametrize("reserve, release, status, sequence", [
    # The reservation fails: stage A, the flash update never starts.
    pytest.param(errno.EPERM, None, 23, [("A", 10), ("A", -23)], marks=EMULATED_405),
    # Only the release fails: a good run still ends with 23.
    pytest.param(None, errno.EPERM, 23, None, marks=EMULATED_405),
    # This machine's kernel (or the emulator) has no such call.
    (None, None, 0, None),
])
def test_flash_driver_buffer_call(make_appliance, reserve, release, status, sequence):
    app = make_appliance()
    if sequence is None:
        app.write(f"{app.layout.update_dir}/noflashupdate", "")
    r = app.run("-r", "/volume1", sc405_reserve=reserve, sc405_release=release,
                record_progress=True)
    assert r.status == status, r.syslog
    if sequence is not None:
        assert r.progress_sequence == sequence
    elif status == 23:
        assert r.progress_sequence[-1] == ("R", -23)
    else:
        assert r.progress_sequence[-1] == ("R", 0)
    if status == 23:
        assert r.message == 'extramsg="Please reboot the system and upgrade immediately."\n'
        assert r.has_log(r"fail to malloc mtd driver buffer, error = 1, Operation not permitted")
        assert failed_line(23) in r.update_log_texts()
        assert CONGRATS not in r.update_log_texts() or release is not None


def test_nothing_in_the_appliance_can_set_this_machines_clock(make_appliance):
    # The launcher takes CAP_SYS_TIME from every set a started program, or
    # one it starts, could hold it in (the target's call 405 reaches this
    # machine's clock_adjtime under qemu-ppc when its argument is a pointer).
    app = make_appliance()
    r = app.run("-c", "grep ^Cap /proc/self/status; sh -c 'grep ^Cap /proc/self/status'",
                program="/bin/sh")
    assert r.status == 0, r.stderr
    caps = [line.split(":") for line in r.stdout.splitlines()]
    assert sorted({name for name, _ in caps}) == ["CapAmb", "CapBnd", "CapEff", "CapInh",
                                                  "CapPrm"]
    cap_sys_time = 1 << 25
    assert [name for name, value in caps if int(value, 16) & cap_sys_time] == []
    # Only that one: the run still mounts (CAP_SYS_ADMIN) as root does.
    cap_sys_admin = 1 << 21
    assert all(int(value, 16) & cap_sys_admin for name, value in caps
               if name in ("CapBnd", "CapEff", "CapPrm"))


@EMULATED_405
def test_failed_buffer_call_does_not_log_its_message_write(make_appliance):
    # The message file cannot be written (a directory in the way): the
    # buffer call does not look at that answer, so nothing more is logged.
    app = make_appliance()
    app.write(f"{app.layout.update_dir}/noflashupdate", "")
    msg = app.path("/tmp/update.message")
    if msg.exists():
        msg.unlink()
    msg.mkdir()
    app.write("/tmp/update.message/keep", "")
    r = app.run("-r", "/volume1", sc405_release=errno.EPERM)
    assert r.status == 23, r.syslog
    assert r.has_log(r"fail to malloc mtd driver buffer, error = 1, Operation not permitted")
    assert not r.has_log("QLIBCFileSetKeyValue")


def test_updater_manutil_gets_directory_and_volume_and_its_failure_is_only_logged(make_appliance):
    app = small_update(make_appliance, volumes={"/volume1": None, "/volume2": None},
                       update_dir="/volume2/upd@te")
    script = app.write("/volume2/upd@te/updater_manutil",
                       "#!/bin/sh\n{ echo \"$#:$1:$2\"; pwd; env; } > /tmp/manutil.out\nexit 3\n",
                       mode=0o755)
    assert script.exists()
    r = app.run("-r", "/volume1")
    assert r.status == 0, r.syslog
    out = app.read("/tmp/manutil.out").decode().splitlines()
    assert out[0] == "2:/volume2/upd@te:/volume1"
    assert out[1] == "/"
    env_names = {line.split("=", 1)[0] for line in out[2:]}
    assert env_names <= {"PATH", "PWD", "SHLVL", "_", "OLDPWD"}
    assert "PATH" in env_names
    assert r.has_log(r"updater_manutil exist, execute updater_manutil")
    assert r.has_log(r"Fail to execute /volume2/upd@te/updater_manutil$")


@pytest.mark.parametrize("argv0, args, status", [
    # Without "/" the update directory is the volume's upd@te.
    ("updater", ["-r", "/volume2"], 0),
    ("updater", ["-v", "/volume2", "-g"], 0),
    # Only the first character is "/": an empty directory cannot be entered.
    ("/updater", ["-r", "/volume2"], 3),
])
def test_update_directory_from_program_path(make_appliance, argv0, args, status):
    app = small_update(make_appliance, volumes={"/volume1": None, "/volume2": None},
                       update_dir="/volume2/upd@te")
    r = app.run(*args, argv0=argv0, cwd="/volume1", record_progress=True)
    assert r.status == status, r.syslog
    if status == 3:
        assert r.progress_sequence == [("A", -3)]
        assert r.has_log(r"fail to chdir, errno = 2, No such file or directory")
        assert r.update_log_texts() == ["Start of the update...", failed_line(3)]


def test_small_update_with_recover_copy_kept_goes_on_when_copy_fails_on_single_head(make_appliance):
    app = small_update(make_appliance)
    r = app.run("-r", "/volume1", "-i")
    assert r.status == 0
    assert not r.has_log(r"Failed to backup image")


@pytest.mark.parametrize("args, status", [
    # On a platform with an eMMC boot partition -g makes the volume /tmp,
    # unless a later -v names another.
    (["-v", "/volume2", "-g"], 0),
    (["-g", "-v", "/volume2"], 3),
])
def test_group_update_volume_on_emmc_platform(make_appliance, args, status):
    app = small_update(make_appliance, platform={"unique": "quor_ppc_qs200",
                                                 "support_emmc_boot": "yes"},
                       update_dir="/tmp/upd@te")
    r = app.run(*args, argv0="updater")
    assert r.status == status, r.syslog
