"""The pre-update check (-p): the verdict in /tmp/customized_reason, byte for
byte, and the exit status."""

import os
import re
import signal
import stat
import threading

import pytest

from appliance import DEFAULT_PACKAGE_VERSION, DEFAULT_PLATFORM, DEFAULT_VERSION
from planted import PLANTS, USER, host_pid, mount_at, plant

VERDICT = "/tmp/customized_reason"
MiB = 1 << 20
FULL = 100 * MiB  # at most this many bytes available: a full volume
PAGE = 4096
LI = '<li style="list-style-position: inside;">{}</li>'

TEXTS = {
    "not_enough_version": "<b>Please update to %s first.</b>",
    "full_volume_desc": "Volume full",
    "ldap_with_sha_desc": "LDAP <i>SHA</i>",
    "incompatible_desc": "Incompatible:",
    "never_support_desc": "No longer supported:",
}
SERVICE = {"auto_start": "yes", "init_job_map": {"upstart": ["job"]}}
HA_ACTIVE = {"/tmp/.ha.running": "", "/tmp/ha_role_active": ""}


def verdict(can_continue, reason):
    return f"can_continue={can_continue}\nreason={reason}\n".encode()


def installed(major, minor, build):
    return dict(DEFAULT_VERSION, majorversion=str(major), minorversion=str(minor),
                buildnumber=str(build))


def enabled(*ids):
    return {f"/var/packages/{i}/enabled": "" for i in ids}


def check(make_appliance, texts=TEXTS, files=None, lang=None, **layout):
    package = dict(layout.pop("package", {"VERSION": dict(_PACKAGE)}))
    if texts is not None:
        package[f"texts/{lang or 'enu'}/strings"] = texts
    app = make_appliance(package=package, files=files or {}, **layout)
    args = ["-p"] + (["-l", lang] if lang else [])
    r = app.run(*args)
    return app, r


_PACKAGE = DEFAULT_PACKAGE_VERSION

NO_OS_NAME = {k: v for k, v in DEFAULT_PLATFORM.items() if k != "os_name"}


@pytest.mark.parametrize("name, layout, status, expected", [
    ("nothing to report", {}, 0, verdict("yes", "")),
    ("active node", {"files": HA_ACTIVE}, 0, verdict("yes", "")),
    ("passive node leaves the old verdict",
     {"files": {"/tmp/.ha.running": "", VERDICT: "old"}}, 0, b"old"),
    ("passive node by the platform keys",
     {"platform": dict(DEFAULT_PLATFORM, support_ha="YES"),
      "files": {"/etc/quorinfo.conf": {"runha": "yes"}, VERDICT: "old"}}, 0, b"old"),
    ("no text table: no verdict", {"texts": None, "files": {VERDICT: "old"}}, 62, None),
    ("text table of another language", {"lang": "fre"}, 0, verdict("yes", "")),
    ("a language is no path", {"lang": "../enu"}, 62, None),
    # The upgrade path: the installed version names the step between.
    ("5.2-5644 without os_name", {"platform": NO_OS_NAME, "version": installed(5, 2, 5644)},
     62, verdict("no", "<b>Please update to QOM 6.0-7321 first.</b>")),
    ("5.2-5564", {"version": installed(5, 2, 5564)},
     62, verdict("no", "<b>Please update to QOM 5.2-5565 first.</b>")),
    ("2.0", {"version": installed(2, 0, 1000)},
     62, verdict("no", "<b>Please update to QOM 2.1 first.</b>")),
    ("4.2", {"version": installed(4, 2, 3000)},
     62, verdict("no", "<b>Please update to QOM 4.3 first.</b>")),
    ("4.3", {"version": installed(4, 3, 3300)},
     62, verdict("no", "<b>Please update to QOM 5.0 first.</b>")),
    ("6.0-7320, another os_name",
     {"platform": dict(DEFAULT_PLATFORM, os_name="XOS"), "version": installed(6, 0, 7320)},
     62, verdict("no", "<b>Please update to XOS 6.0-7321 first.</b>")),
    ("7321 needs no step", {"version": installed(6, 0, 7321)}, 0, verdict("yes", "")),
    # Printf sequences of the package's template are text, not a format.
    ("template with %n and two %s",
     {"texts": dict(TEXTS, not_enough_version="%n%s%s%d"), "version": installed(6, 0, 7000)},
     62, verdict("no", "%nQOM 6.0-7321%s%d")),
    ("template without %s", {"texts": dict(TEXTS, not_enough_version="Too old"),
                             "version": installed(6, 0, 7000)},
     62, verdict("no", "Too old")),
    # Without the template the version check does not block; the soft checks
    # rewrite both keys.
    ("no template on build 7000",
     {"texts": {k: v for k, v in TEXTS.items() if k != "not_enough_version"},
      "version": installed(6, 0, 7000)}, 0, verdict("yes", "")),
    ("no template on build 7000, a package enabled",
     {"texts": {k: v for k, v in TEXTS.items() if k != "not_enough_version"},
      "version": installed(6, 0, 7000), "files": enabled("AudioCast")},
     62, verdict("yes", "Incompatible:" + LI.format("Audio Cast") + "<br>")),
    # Packages.
    ("one incompatible", {"files": enabled("PhotoFrame")},
     62, verdict("yes", "Incompatible:" + LI.format("Photo Frame") + "<br>")),
    ("one never supported", {"files": enabled("CloudRelay")},
     62, verdict("yes", "No longer supported:" + LI.format("Cloud Relay") + "<br>")),
    ("two of each", {"files": enabled("PhotoFrame", "AudioCast", "VideoRecorder",
                                      "MediaIndexer")},
     62, verdict("yes", "Incompatible:" + LI.format("Photo Frame") + "\n"
                 + LI.format("Audio Cast") + "<br>No longer supported:"
                 + LI.format("Video Recorder") + "\n" + LI.format("Media Indexer") + "<br>")),
    ("a package that is not installed", {"files": enabled("Unknown")}, 0, verdict("yes", "")),
    ("missing headings", {"texts": {"full_volume_desc": "x"}, "files": enabled("DownloadBox")},
     62, verdict("yes", LI.format("Download Box") + "<br>")),
    # LDAP server on an active high-availability node, up to build 15016.
    ("LDAP on 15016", {"files": HA_ACTIVE, "version": installed(6, 2, 15016),
                       "services": {"ldap-server": {"default": SERVICE}}},
     62, verdict("no", "LDAP <i>SHA</i><br>")),
    ("LDAP paused on 15016", {"files": HA_ACTIVE, "version": installed(6, 2, 15016),
                              "services": {"ldap-server": {
                                  "default": SERVICE, "runtime": {"pause": "yes"}}}},
     62, verdict("no", "LDAP <i>SHA</i><br>")),
    ("LDAP on 15017", {"files": HA_ACTIVE, "version": installed(6, 2, 15017),
                       "services": {"ldap-server": {"default": SERVICE}}}, 0, verdict("yes", "")),
    ("LDAP stopped", {"files": HA_ACTIVE, "version": installed(6, 2, 15016),
                      "services": {"ldap-server": {"default": dict(SERVICE, auto_start="no")}}},
     0, verdict("yes", "")),
    ("LDAP without high availability", {"version": installed(6, 2, 15016),
                                        "services": {"ldap-server": {"default": SERVICE}}},
     0, verdict("yes", "")),
])
def test_verdict(make_appliance, name, layout, status, expected):
    app, r = check(make_appliance, **layout)
    assert r.status == status, (name, r.syslog)
    assert app.read(VERDICT) == expected, name
    # The check changes nothing of the run's own files.
    assert r.progress is None and r.message is None
    assert [line.split("\t", 1)[1] for line in r.update_log] == ["Start of the update..."]


def test_passive_node_writes_nothing(make_appliance):
    app, r = check(make_appliance, files={"/tmp/.ha.running": ""})
    assert r.status == 0
    assert app.read(VERDICT) is None
    assert not r.has_log("Failed to get strings")


def test_version_gate_logs(make_appliance):
    _, r = check(make_appliance, version=installed(5, 2, 5644))
    assert r.has_log(r"^\S+:\d+ orgQOMVersion=502$")
    assert r.has_log(r"^\S+:\d+ Version not enough$")


def test_no_text_table_logs_the_path(make_appliance):
    _, r = check(make_appliance, texts=None)
    assert r.has_log(r"^\S+:\d+ Failed to get strings! /volume1/upd@te/texts/enu/strings\[0x")


def lun_volume(size, table="@iSCSITrg/iscsi_lun.conf", content="[lun1]\npath=/x\n"):
    return {"volumes": {"/volume1": None, "/volume2": size},
            "files": {f"/volume2/{table}": content}}


class SwapAtFirstTouch:
    """Strace arguments (`strace`) that stop the run (SIGSTOP) right after its
    first system call naming path, and a thread that waits for that stop,
    calls swap(root) with the host path of the run's root (its own mounts
    seen) and lets the run go on; `swapped` is set once the swap is done.
    The stop lasts until the thread ends it: no timing. `end()` ends the
    thread after the run."""

    def __init__(self, app, path, swap):
        out = app.work / "hold.trace"
        self.strace = ["-P", path, "-e", "inject=all:signal=SIGSTOP:when=1", "-o", str(out)]
        self.swapped = threading.Event()
        self._over = threading.Event()

        def hold():
            stop = None
            while stop is None:
                text = out.read_text() if out.exists() else ""
                stop = re.search(r"^(\d+)\s+--- stopped by SIGSTOP ---", text, re.M)
                if stop is None and self._over.wait(0.01):
                    return
            pid = host_pid(app, int(stop.group(1)))
            swap(f"/proc/{pid}/root")
            self.swapped.set()
            os.kill(pid, signal.SIGCONT)

        self._thread = threading.Thread(target=hold, daemon=True)
        self._thread.start()

    def end(self):
        self._over.set()
        self._thread.join()


@pytest.mark.parametrize("layout, status, expected", [
    # The LUN table takes one page: FULL bytes remain.
    (lun_volume(FULL + PAGE), 62, verdict("no", "Volume full<br>[/volume2]")),
    (lun_volume(FULL + PAGE, table="@iSCSI/LUN/iscsi_lun.conf"),
     62, verdict("no", "Volume full<br>[/volume2]")),
    (lun_volume(FULL + 2 * PAGE), 0, verdict("yes", "")),
    (lun_volume(FULL + PAGE, content="# no LUN\n"), 0, verdict("yes", "")),
])
def test_iscsi_on_a_full_volume(make_appliance, layout, status, expected):
    app, r = check(make_appliance, **layout)
    assert r.status == status, r.syslog
    assert app.read(VERDICT) == expected
    if status:
        assert r.has_log(r"Out of free space for iSCSI LUN updater. root path: /volume2$")


def test_free_space_soft_check(make_appliance):
    # Twice the packages' extract size (in KiB) must be free on an internal
    # volume; the update directory with the program lies on /volume1.
    package = {"VERSION": dict(_PACKAGE, packageextractsize=str(32 * 1024))}
    app, r = check(make_appliance, package=package, volumes={"/volume1": 64 * MiB},
                   files=enabled("PhotoFrame"))
    assert r.status == 62, r.syslog
    assert app.read(VERDICT) == verdict(
        "yes", "Incompatible:" + LI.format("Photo Frame") + "<br>Volume full<br>")
    assert r.has_log(r"^\S+:\d+ CheckPackageSizeFullVolume, err=-1$")
    assert r.message is None

    package = {"VERSION": dict(_PACKAGE, packageextractsize=str(16 * 1024))}
    app, r = check(make_appliance, package=package, volumes={"/volume1": 64 * MiB})
    assert r.status == 0, r.syslog
    assert app.read(VERDICT) == verdict("yes", "")

    # A size just above half the 64-bit range (as an unsigned number) would
    # double to 2 KiB: it needs more than any volume has.
    package = {"VERSION": dict(_PACKAGE, packageextractsize=str(-(2 ** 63) + 1))}
    app, r = check(make_appliance, package=package, volumes={"/volume1": 64 * MiB})
    assert r.status == 62, r.syslog
    assert app.read(VERDICT) == verdict("yes", "Volume full<br>")


def test_language_that_is_a_path_is_logged_with_the_path(make_appliance):
    _, r = check(make_appliance, lang="../enu")
    assert r.status == 62
    assert r.has_log(r"^\S+:\d+ Failed to get strings! /volume1/upd@te/texts/\.\./enu/strings: "
                     r"the language \[\.\./enu\] is no folder name$")


def test_text_table_far_too_large_is_refused(make_appliance):
    package = {"VERSION": dict(_PACKAGE), "texts/enu/strings": dict(TEXTS, padding="x" * MiB)}
    app = make_appliance(package=package, files={VERDICT: "old"})
    size = os.path.getsize(app.path("/volume1/upd@te/texts/enu/strings"))
    assert size > MiB
    r = app.run("-p")
    assert r.status == 62
    assert r.has_log(r"^\S+:\d+ Failed to get strings! /volume1/upd@te/texts/enu/strings is "
                     rf"{size} bytes, larger than 1048576 bytes$")
    assert app.read(VERDICT) is None


@pytest.mark.parametrize("kind", ["empty directory"] + PLANTS)
def test_whatever_stands_at_the_verdict_name_is_cleared(make_appliance, kind):
    # Whatever stands at the name goes, never followed, and the verdict is
    # written.
    app = make_appliance(package={"VERSION": dict(_PACKAGE), "texts/enu/strings": TEXTS})
    if kind == "empty directory":
        os.mkdir(app.path(VERDICT))
        left_alone = plant(app, "/tmp/unused", "regular file")
    else:
        left_alone = plant(app, VERDICT, kind)
    r = app.run("-p")
    assert r.status == 0, r.syslog
    assert app.read(VERDICT) == verdict("yes", "")
    left_alone()


@pytest.mark.parametrize("layout, status, logged", [
    ({}, 0, None),
    ({"files": enabled("PhotoFrame")}, 62, r"Inform user or block update flow"),
    ({"version": installed(5, 2, 5644)}, 62, r"Version not enough"),
    (lun_volume(FULL + PAGE), 62,
     r"Failed to pass free volume space hard check for iSCSI LUN updater\."),
], ids=["nothing to say", "soft check", "version", "iSCSI"])
def test_verdict_that_cannot_be_written_keeps_the_result(make_appliance, layout, status, logged):
    # A mount stands at the name, which the run never crosses: the old
    # verdict cannot go and no new one can be written. Both are logged, with
    # the path; the exit status is what the check found, and what the mount
    # holds stays.
    layout = dict(layout)
    app = make_appliance(package={"VERSION": dict(_PACKAGE), "texts/enu/strings": TEXTS},
                         files=layout.pop("files", {}), **layout)
    after = mount_at(app, VERDICT)
    r = app.run("-p")
    assert r.status == status, r.syslog
    assert after.read_text() == "inside\ninside\n"
    assert r.has_log(r"^\S+:\d+ Failed to remove /tmp/customized_reason \(")
    assert r.has_log(r"^\S+:\d+ Failed to set key value \[0x")
    assert r.has_log(r"^\S+:\d+ Failed to write the verdict to /tmp/customized_reason$")
    if logged:
        assert r.has_log(r"^\S+:\d+ " + logged + "$")


def test_planted_link_is_replaced(make_appliance):
    app = make_appliance(package={"VERSION": dict(_PACKAGE), "texts/enu/strings": TEXTS},
                         files={"/etc/victim": "precious\n", **enabled("PhotoFrame")},
                         symlinks={VERDICT: "/etc/victim"})
    r = app.run("-p")
    assert r.status == 62
    assert app.read("/etc/victim") == b"precious\n"
    assert not os.path.islink(app.path(VERDICT))
    assert app.read(VERDICT) == verdict(
        "yes", "Incompatible:" + LI.format("Photo Frame") + "<br>")


def test_long_texts_are_never_cut_mid_tag(make_appliance):
    # Headings far longer than a few hundred bytes arrive whole.
    heading = "<p>" + "x" * 700 + "</p>"
    texts = dict(TEXTS, incompatible_desc=heading, never_support_desc=heading)
    app, r = check(make_appliance, texts=texts, files=enabled("PhotoFrame", "CloudRelay"))
    assert r.status == 62
    assert app.read(VERDICT) == verdict(
        "yes", heading + LI.format("Photo Frame") + "<br>" + heading + LI.format("Cloud Relay")
        + "<br>")

    # Past the bound of the value the reason ends before the tag it would cut.
    heading = "<b>y</b>" * 600
    texts = dict(TEXTS, incompatible_desc=heading)
    app, r = check(make_appliance, texts=texts, files=enabled("PhotoFrame"))
    assert r.status == 62
    data = app.read(VERDICT)
    assert data.startswith(b"can_continue=yes\nreason=<b>y</b>")
    reason = data[len(b"can_continue=yes\nreason="):-1]
    assert data.endswith(b"\n") and 4095 - 8 < len(reason) <= 4095
    assert reason == heading.encode()[:len(reason)]
    assert reason.rfind(b"<") < reason.rfind(b">")


def test_lun_table_swapped_for_a_fifo_is_read_as_opened(make_appliance):
    # Someone who may write the volume's root swaps the table for a FIFO
    # right after the check first looks at its name: the check reads the
    # file it opened and never waits on the FIFO.
    table = "/volume2/@iSCSITrg/iscsi_lun.conf"
    app = make_appliance(package={"VERSION": dict(_PACKAGE), "texts/enu/strings": TEXTS},
                         **lun_volume(FULL + PAGE))

    def swap(root):
        os.unlink(root + table)
        os.mkfifo(root + table)

    app.teardown_commands.append(f'rm -f "$R{table}"')
    hold = SwapAtFirstTouch(app, table, swap)
    try:
        r = app.run("-p", strace=hold.strace, timeout=60)
    finally:
        hold.end()
    assert hold.swapped.is_set()
    assert r.status == 62, r.syslog
    assert app.read(VERDICT) == verdict("no", "Volume full<br>[/volume2]")


@pytest.mark.parametrize("kind", ["FIFO", "link to a LUN table"])
def test_lun_table_that_is_no_regular_file_holds_no_lun(make_appliance, kind):
    layout = lun_volume(FULL + PAGE, table="@iSCSI/LUN/iscsi_lun.conf")
    layout["files"]["/volume2/lun.conf"] = "[lun1]\n"
    app = make_appliance(package={"VERSION": dict(_PACKAGE), "texts/enu/strings": TEXTS},
                         **layout)
    at = app.path("/volume2/@iSCSITrg/iscsi_lun.conf")
    at.parent.mkdir(parents=True)
    if kind == "FIFO":
        os.mkfifo(at)
        app.teardown_commands.append('rm -f "$R/volume2/@iSCSITrg/iscsi_lun.conf"')
    else:
        os.symlink("/volume2/lun.conf", at)
    app.path("/volume2/@iSCSI/LUN/iscsi_lun.conf").write_text("# no LUN\n")
    r = app.run("-p", timeout=60)
    assert r.status == 0, r.syslog
    assert app.read(VERDICT) == verdict("yes", "")


def verdict_status(app):
    st = os.lstat(app.path(VERDICT))
    return stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid


# The clear of the old verdict is the run's first unlinkat: faked, it leaves
# a user's file at the name as if the user had made it right after the clear.
USERS_FILE_AFTER_THE_CLEAR = ["-e", "inject=unlinkat:retval=0:when=1"]
USERS_FILE_EVERY_TIME = ["-e", "inject=unlinkat:retval=0"]


@pytest.mark.parametrize("strace", [None, USERS_FILE_AFTER_THE_CLEAR],
                         ids=["plain", "a user's file made after the clear"])
def test_verdict_file_is_the_runs_own(make_appliance, strace):
    # Whatever the umask, and whoever made a file at the name in between:
    # the verdict is a file of root's, mode 0644, holding the two keys.
    app = make_appliance(package={"VERSION": dict(_PACKAGE), "texts/enu/strings": TEXTS},
                         files={VERDICT: "can_continue=yes\n"})
    os.chown(app.path(VERDICT), USER, USER)
    os.chmod(app.path(VERDICT), 0o666)
    app.setup_commands.append("umask 077")
    r = app.run("-p", strace=strace)
    assert r.status == 0, r.syslog
    assert app.read(VERDICT) == verdict("yes", "")
    assert verdict_status(app) == (stat.S_IFREG, 0o644, 0)


def test_verdict_name_that_keeps_being_taken_is_given_up(make_appliance):
    # The user's file comes back after every clear: the run gives up after a
    # few tries, logs it and answers what it found; the user's file is never
    # written.
    app = make_appliance(package={"VERSION": dict(_PACKAGE), "texts/enu/strings": TEXTS},
                         files={VERDICT: "can_continue=yes\n", **enabled("PhotoFrame")})
    os.chown(app.path(VERDICT), USER, USER)
    r = app.run("-p", strace=USERS_FILE_EVERY_TIME)
    assert r.status == 62, r.syslog
    assert app.read(VERDICT) == b"can_continue=yes\n"
    assert os.lstat(app.path(VERDICT)).st_uid == USER
    assert r.has_log(r"^\S+:\d+ Failed to make /tmp/customized_reason \[File exists\]$")
    assert r.has_log(r"^\S+:\d+ Failed to write the verdict to /tmp/customized_reason$")
    assert r.has_log(r"^\S+:\d+ Inform user or block update flow$")
