"""The post-action of an update run without the flash (noflashupdate): the
recover copy on the system partition, the staging of the system archive and
the packages on the volume, and the recover-patch check (-a)."""

import re

import pytest

from post_fixtures import (ARCHIVE, DISKPACK, INDEXDB, NOT_IN_PATCH, PATCH_DIR, SYS_DEV,
                           SYSTEM_TAR, assert_checksum_line, cksum_standin, layout,
                           mount_system_partition, package, patch_files, seal, stage_c,
                           volume_files, xz_standin)

STAGED_EXTRAS = {"QuorUpgradePackages/pkg-a.spk": b"package A",
                 "QuorUpgradePackages/sub/pkg-b.spk": b"package B",
                 "QuorUpgradeIndexdb.txz": INDEXDB,
                 "QuorUpgradeQuorhdpackImg.txz": DISKPACK}


def staged_archive(files, name):
    """The staged archive and its checksum line, checked with the real CRC."""
    text = files["checksum.quor"].decode()
    assert text.endswith("\n") and text.count("\n") == 1, text
    assert_checksum_line(text.rstrip("\n"), name, files[name])
    return files[name]


def test_full_run_recover_copy_staging_and_recover_check(make_appliance):
    app = make_appliance(**layout())
    lines = seal(app)
    r = app.run(record_progress=True)
    assert r.status == 0, r.syslog
    assert r.progress_sequence[-2:] == [("R", 0), ("R", 0)]
    c = stage_c(r)
    # C 0, the decompression's own values (non-decreasing, within 0..70),
    # C 70 after the archive, C 100 at the end.
    assert c[0] == 0 and c[-2:] == [70, 100], c
    assert c[1:-2] == sorted(c[1:-2]) and all(0 <= v <= 70 for v in c[1:-2]), c

    files = volume_files(app)
    assert staged_archive(files, "QuorUpgrade.tar") == SYSTEM_TAR
    for name, data in STAGED_EXTRAS.items():
        assert files.pop(name) == data
    assert sorted(files) == ["QuorUpgrade.tar", "checksum.quor"]
    upd = volume_files(app, "/volume2/upd@te")
    # Moved items are gone; the decompressed archive stays.
    assert upd["hda1.tgz"] == ARCHIVE
    assert not any(n.startswith("packages") or n.endswith(".txz") for n in upd)

    patch = {n[len(PATCH_DIR) + 1:]: d for n, d in app.image_files(SYS_DEV).items()
             if n.startswith(PATCH_DIR + "/")}
    copied = sorted(n for n in lines if n not in NOT_IN_PATCH)
    assert copied == ["VERSION", "noflashupdate", "rd.bin", "updater", "zImage"]
    assert sorted(patch) == sorted(copied + ["checksum.quor"])
    for n in copied:
        assert patch[n] == upd[n]
    # One line per copied file (in the order of the directory listing).
    assert patch["checksum.quor"].decode().endswith("\n")
    assert sorted(patch["checksum.quor"].decode().splitlines()) == sorted(lines[n] for n in copied)
    assert r.has_log(r"successfully backup image for System Migration in path "
                     r"\(/tmpRoot/\.quor/patch\)\.$")
    assert ("/dev/sda1", "/tmpRoot") not in r.mounts_after

    # The recover patch verifies with the system partition mounted again.
    app.setup_commands += mount_system_partition(app)
    app.teardown_commands += ['umount "$R/tmpRoot"']
    check = app.run("-a", "/tmpRoot")
    assert check.status == 0, check.syslog
    assert not check.has_log("fail to verify recover patch")


# Free KiB of the empty 16 MiB volume; the archive is decompressed only when it
# exceeds the four extract sizes plus 10239.
VOLUME_KIB = 16384
OTHER_EXTRACT_KIB = 512 + 128 + 64


@pytest.mark.parametrize("extract_kib, args, staged", [
    (VOLUME_KIB - 10240 - OTHER_EXTRACT_KIB, [], "QuorUpgrade.tar"),
    (VOLUME_KIB - 10239 - OTHER_EXTRACT_KIB, [], "QuorUpgrade.tar.gz"),
    (VOLUME_KIB - 10239 - OTHER_EXTRACT_KIB, ["-x"], "QuorUpgrade.tar"),
    (VOLUME_KIB * 4, ["-x"], "QuorUpgrade.tar"),
])
def test_decompress_or_move_by_free_space(make_appliance, extract_kib, args, staged):
    app = make_appliance(**layout(package(extractsize=extract_kib), volume_kib=VOLUME_KIB))
    seal(app)
    r = app.run(*args)
    assert r.status == 0, r.syslog
    files = volume_files(app)
    data = staged_archive(files, staged)
    assert data == (SYSTEM_TAR if staged == "QuorUpgrade.tar" else ARCHIVE)
    assert "QuorUpgrade.tar.gz" not in files or "QuorUpgrade.tar" not in files
    if staged.endswith(".gz"):
        need = VOLUME_KIB + 1
        assert r.has_log(rf"Require {need} KB > free space {VOLUME_KIB} KB$")
        assert "hda1.tgz" not in volume_files(app, "/volume2/upd@te")


def test_all_extract_sizes_zero_moves_the_archive(make_appliance):
    pkg = package(extractsize=0, packageextractsize=0, indexdbextractsize=0,
                  quorhdpackimgextractsize=0)
    app = make_appliance(**layout(pkg))
    seal(app)
    r = app.run()
    assert r.status == 0, r.syslog
    assert r.has_log(r"^\S+:\d+ Bad parameters 0$")
    assert staged_archive(volume_files(app), "QuorUpgrade.tar.gz") == ARCHIVE


# An xz stand-in that writes its output in three steps, each held for 1.5 s,
# so that the once-a-second look at the output sees every step.
STEPPED_XZ = xz_standin(
    "head -c 512000 /dev/zero\nsleep 1.5\n"
    "head -c 501760 /dev/zero\nsleep 1.5\n"
    "head -c 450560 /dev/zero\nsleep 1.5\n")


@pytest.mark.parametrize("extract_kib, values", [
    # 500 KiB of 1000: C 35; 990 KiB: C 69; 1430 KiB (143 %): C 100.
    (1000, [0, 35, 69, 100, 70, 100]),
    # No usable extract size: no division, no negative value.
    (0, [0, 70, 100]),
    (-1000, [0, 70, 100]),
])
def test_progress_follows_the_decompressed_size(make_appliance, extract_kib, values):
    app = make_appliance(**layout(package(extractsize=extract_kib), system_disk=False))
    seal(app)
    app.setup_commands += STEPPED_XZ
    r = app.run("-x", record_progress=True)
    assert r.status == 0, r.syslog
    c = stage_c(r)
    deduped = [v for i, v in enumerate(c) if i == 0 or v != c[i - 1]]
    assert deduped == values, c
    assert len(volume_files(app)["QuorUpgrade.tar"]) == 1464320


SWAPPED = (r"^\S+:\d+ /volume1/QuorUpgrade\.tar is no longer the staged archive \[Stale file "
           r"handle\]: its checksum is not written$")


@pytest.mark.parametrize("setup, log", [
    (xz_standin("head -c 1000 /dev/zero\nexit 1\n"),
     r"UPDTExecute\(/usr/bin/xz -c -d -- '/volume2/upd@te/hda1\.tgz' "
     r"> '/volume1/QuorUpgrade\.tar'\) fail\.$"),
    (xz_standin("head -c 1000 /dev/zero\nkill -9 $$\n"), None),
    # A cksum that fails, prints nothing, or prints a line for another name.
    (cksum_standin("exit 1\n"), r"Failed to write checksum of /volume1/QuorUpgrade.tar under"),
    (cksum_standin("exit 0\n"), r"no checksum line for QuorUpgrade.tar"),
    (cksum_standin('/usr/bin/cksum.o3 "$@" | sed "s/QuorUpgrade.tar/other/"\n'),
     r"no checksum line for QuorUpgrade.tar"),
    # Someone who may write the volume's root swaps the staged archive before
    # it is summed: for a forged file, or for a link to a file only root may
    # read (whose CRC and size would land on the volume). Only the file the
    # step made is vouched for.
    (cksum_standin("printf forged >/volume1/forged\n"
                   "mv -f /volume1/forged /volume1/QuorUpgrade.tar\n"
                   'exec /usr/bin/cksum.o3 "$@"\n'), SWAPPED),
    (cksum_standin("ln -sfn /etc/secret /volume1/QuorUpgrade.tar\n"
                   'exec /usr/bin/cksum.o3 "$@"\n'), SWAPPED),
    # The swap comes before the sum: the link is never opened.
    (xz_standin("printf archive\nln -sfn /etc/secret /volume1/QuorUpgrade.tar\n"),
     r"^\S+:\d+ /volume1/QuorUpgrade\.tar is no regular file to sum \[Too many levels of "
     r"symbolic links\]$"),
], ids=["xz fails", "xz killed", "cksum fails", "cksum prints nothing", "cksum names another",
        "archive swapped for a forged file", "archive swapped for a link",
        "link at the name before the sum"])
def test_failed_staging_ends_with_26_and_leaves_nothing(make_appliance, setup, log):
    app = make_appliance(**layout(system_disk=False))
    seal(app)
    app.write("/etc/secret", "root's own\n", mode=0o600)
    app.write("/volume1/checksum.quor", "earlier line\n")
    app.setup_commands += setup
    r = app.run(record_progress=True)
    assert r.status == 26, r.syslog
    assert r.progress_sequence[-1] == ("C", -26)
    assert r.has_log(r"^\S+:\d+ Fail to move/extract hda1 and packages!!$")
    if log:
        assert r.has_log(log), r.syslog
    # No broken checksum file is written over the earlier one.
    assert volume_files(app) == {"checksum.quor": b"earlier line\n"}
    assert "Congratulations!! The update has been completed!!" not in r.log_texts()


@pytest.mark.parametrize("args, logs", [
    ([], [r"^\S+:\d+ Move hda1\.tgz to QuorUpgrade\.tar\.gz$",
          r"^\S+:\d+ UPDTExecute\(.*/volume9/QuorUpgrade\.tar\.gz.*\) fail\.$"]),
    # The output that cannot be made fails the decompression's command
    # line, its redirection included.
    (["-x"], [r"^\S+:\d+ Decompress hda1\.tgz to QuorUpgrade\.tar$",
              r"^\S+:\d+ UPDTExecute\(/usr/bin/xz -c -d -- '/volume2/upd@te/hda1\.tgz' "
              r"> '/volume9/QuorUpgrade\.tar'\) fail\.$"]),
], ids=["move", "decompress"])
def test_staging_onto_a_missing_volume_fails_at_its_own_step(make_appliance, args, logs):
    # Nothing stands under the staged names of a volume whose directory is
    # missing: no removal is tried, and the staging's own step fails.
    app = make_appliance(**layout(system_disk=False))
    seal(app)
    r = app.run("-v", "/volume9", *args, record_progress=True)
    assert r.status == 26, r.syslog
    assert r.progress_sequence[-1] == ("C", -26)
    for log in logs + [r"^\S+:\d+ Fail to move/extract hda1 and packages!!$"]:
        assert r.has_log(log), r.syslog
    assert not r.has_log(r"remove \S+ fail"), r.syslog
    assert not r.has_log(r"Failed to open file"), r.syslog
    assert volume_files(app, "/volume2/upd@te")["hda1.tgz"] == ARCHIVE


def test_packages_onto_a_missing_volume_fail_at_their_own_step(make_appliance):
    app = make_appliance(**layout(package(with_archive=False), system_disk=False))
    seal(app)
    r = app.run("-v", "/volume9")
    assert r.status == 0, r.syslog
    for name, staged in [("packages", "QuorUpgradePackages"),
                         ("indexdb.txz", "QuorUpgradeIndexdb.txz"),
                         ("quorhdpack_img.txz", "QuorUpgradeQuorhdpackImg.txz")]:
        assert r.has_log(rf"^\S+:\d+ mv {re.escape(name)} to /volume9/{staged} fail\.$"), r.syslog
    assert not r.has_log(r"remove \S+ fail"), r.syslog


def test_package_without_packages_index_or_diskpack(make_appliance):
    app = make_appliance(**layout(package(with_extras=False)))
    seal(app)
    r = app.run(record_progress=True)
    assert r.status == 0, r.syslog
    assert sorted(volume_files(app)) == ["QuorUpgrade.tar", "checksum.quor"]
    assert not r.has_log(r"^\S+:\d+ mv ")
    assert stage_c(r)[-2:] == [70, 100]


def test_package_without_archive_stages_only_the_rest(make_appliance):
    app = make_appliance(**layout(package(with_archive=False)))
    seal(app)
    r = app.run(record_progress=True)
    assert r.status == 0, r.syslog
    assert volume_files(app) == STAGED_EXTRAS
    assert stage_c(r) == [0, 70, 100]


def test_earlier_staged_files_are_replaced(make_appliance):
    app = make_appliance(**layout())
    seal(app)
    old = {"QuorUpgradePackages/old.spk": b"old package",
           "QuorUpgradePackages/sub/pkg-b.spk": b"old B",
           "QuorUpgrade.tar.gz": b"old archive",
           "QuorUpgradeIndexdb.txz": b"old index",
           "QuorUpgradeQuorhdpackImg.txz": b"old disk pack",
           "checksum.quor": b"old line\n"}
    for name, data in old.items():
        app.write(f"/volume1/{name}", data)
    r = app.run()
    assert r.status == 0, r.syslog
    files = volume_files(app)
    assert staged_archive(files, "QuorUpgrade.tar") == SYSTEM_TAR
    for name, data in STAGED_EXTRAS.items():
        assert files.pop(name) == data
    assert sorted(files) == ["QuorUpgrade.tar", "checksum.quor"]


def test_package_move_failure_is_only_logged(make_appliance):
    app = make_appliance(**layout())
    seal(app)
    # An mv that cannot move the index database.
    app.setup_commands += [
        'mv "$R/usr/bin/mv" "$R/usr/bin/mv.real"',
        "cat >\"$R/usr/bin/mv\" <<'EOF'\n"
        "#!/bin/sh\n"
        'case "$*" in *indexdb.txz*) exit 1 ;; esac\n'
        'exec /usr/bin/mv.real "$@"\n'
        "EOF",
        'chmod 755 "$R/usr/bin/mv"',
    ]
    r = app.run()
    assert r.status == 0, r.syslog
    assert r.has_log(r"^\S+:\d+ mv indexdb.txz to /volume1/QuorUpgradeIndexdb.txz fail\.$")
    assert volume_files(app)["QuorUpgradeQuorhdpackImg.txz"] == DISKPACK


@pytest.mark.parametrize("dual_head, status", [("yes", 61), ("no", 0)])
def test_failed_recover_copy(make_appliance, dual_head, status):
    pkg = package()
    pkg["extra.bin"] = b"a file without a checksum line"
    platform = {"unique": "quor_ppc_qs200", "supportraid": "no", "support_dual_head": dual_head}
    app = make_appliance(**layout(pkg, platform=platform))
    seal(app, skip=("extra.bin",), extra_lines=("1 2 extra.bin.old 3 4",))
    r = app.run(record_progress=True)
    assert r.status == status, r.syslog
    assert r.has_log(r"^\S+:\d+ failed to get checksum, file\(extra\.bin\), Error\[1\]$")
    assert r.has_log(r"^\S+:\d+ fail to back up image to /tmpRoot/\.quor/patch$")
    assert ("/dev/sda1", "/tmpRoot") not in r.mounts_after
    if status == 61:
        assert r.has_log(r"^\S+:\d+ Failed to backup image$")
        assert stage_c(r) == [0, -61]
        assert volume_files(app) == {}
    else:
        assert not r.has_log(r"Failed to backup image")
        assert stage_c(r)[-2:] == [70, 100]
        assert "QuorUpgrade.tar" in volume_files(app)


def test_usbvantage_platform_makes_no_recover_copy(make_appliance):
    platform = {"unique": "quor_ppc_qs200", "supportraid": "no", "usbvantage": "yes"}
    app = make_appliance(**layout(platform=platform))
    seal(app)
    r = app.run()
    assert r.status == 0, r.syslog
    assert patch_files(app) == {}
    assert not r.has_log(r"backup image|mount root partition")
    assert "QuorUpgrade.tar" in volume_files(app)


@pytest.mark.parametrize("args, recover_copy", [
    (["-r", "/volume1", "-i"], True),
    (["-r", "/volume1"], False),
    (["-g"], False),
])
def test_small_and_group_update_stage_nothing(make_appliance, args, recover_copy):
    app = make_appliance(**layout())
    lines = seal(app)
    r = app.run(*args, record_progress=True)
    assert r.status == 0, r.syslog
    assert stage_c(r) == [0, 100]
    assert volume_files(app) == {}
    patch = patch_files(app)
    if recover_copy:
        assert sorted(patch) == ["VERSION", "checksum.quor", "noflashupdate", "rd.bin",
                                 "updater", "zImage"]
        got = sorted(patch["checksum.quor"].decode().splitlines())
        assert got == sorted(lines[n] for n in patch if n != "checksum.quor")
    else:
        assert patch == {}


def test_recover_copy_takes_names_as_they_are(make_appliance):
    """Names that look like options or regular expressions are copied as
    files, each with the one line that names it."""
    pkg = package(with_extras=False)
    pkg.update({"-e": b"dash e", "--help": b"dash dash help", "a.b": b"dot name",
                "axb": b"other name"})
    app = make_appliance(**layout(pkg))
    lines = seal(app)
    r = app.run("-r", "/volume1", "-i")
    assert r.status == 0, r.syslog
    patch = patch_files(app)
    for name in ("-e", "--help", "a.b", "axb"):
        assert patch[name] == pkg[name]
    got = patch["checksum.quor"].decode().splitlines()
    copied = sorted(n for n in lines if n not in NOT_IN_PATCH)
    assert sorted(got) == sorted(lines[n] for n in copied)
    assert len(got) == len(copied)


def test_name_matching_only_a_longer_line_has_no_checksum(make_appliance):
    pkg = package(with_extras=False)
    app = make_appliance(**layout(pkg, platform={"unique": "quor_ppc_qs200",
                                                 "supportraid": "no",
                                                 "support_dual_head": "yes"}))
    lines = seal(app, skip=("zImage",))
    # Only "zImage.bak" and "ZIMAGE" lines: neither names zImage.
    extra = [lines["rd.bin"].replace("rd.bin", "zImage.bak"),
             lines["rd.bin"].replace("rd.bin", "ZIMAGE")]
    seal(app, skip=("zImage",), extra_lines=extra)
    r = app.run("-r", "/volume1", "-i")
    assert r.status == 61, r.syslog
    assert r.has_log(r"failed to get checksum, file\(zImage\), Error\[1\]$")


# The -a check of a recover patch laid out by the test.
GOOD = {"zImage": b"kernel " * 50, "zImage.old": b"old kernel " * 40, "VERSION": b"buildnumber=1\n"}


def recover_patch(files, listed):
    from boot_fixtures import cksum_line
    out = {f"/tmpRoot/{PATCH_DIR}/{n}": d for n, d in files.items()}
    out[f"/tmpRoot/{PATCH_DIR}/checksum.quor"] = "".join(
        cksum_line(n, d, 2) + "\n" for n, d in listed.items())
    return out


@pytest.mark.parametrize("files, listed, root, status", [
    (GOOD, GOOD, "/tmpRoot", 0),
    # A listed file is missing.
    ({n: d for n, d in GOOD.items() if n != "VERSION"}, GOOD, "/tmpRoot", 255),
    # A file changed after its line was written.
    (dict(GOOD, zImage=b"kernel " * 49 + b"kernex "), GOOD, "/tmpRoot", 255),
    # "zImage.old" is missing; "zImage", a prefix of its name, is no stand-in.
    ({n: d for n, d in GOOD.items() if n != "zImage.old"}, GOOD, "/tmpRoot", 255),
    # Another root without a patch.
    (GOOD, GOOD, "/other", 255),
])
def test_recover_patch_check(make_appliance, files, listed, root, status):
    app = make_appliance(files=recover_patch(files, listed))
    r = app.run("-a", root, record_progress=True)
    assert r.status == status, r.syslog
    assert r.progress_sequence == []
    if status:
        assert r.has_log(rf"^\S+:\d+ fail to verify recover patch at {re.escape(root)}/"
                         r"\.quor/patch$")


def test_recover_patch_check_without_checksum_file(make_appliance):
    app = make_appliance(files={f"/tmpRoot/{PATCH_DIR}/zImage": b"kernel"})
    r = app.run("-a", "/tmpRoot")
    assert r.status == 255
    assert r.has_log(r"fail to verify recover patch at /tmpRoot/\.quor/patch$")
