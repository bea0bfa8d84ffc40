"""The analysis of an update run: the room on the system partition, the
version gate with its upgrade-path texts, the build order, the model
identity, the room for the packages and, in a network install, the system on
the disk."""

import pytest

from appliance import DEFAULT_PACKAGE_VERSION, DEFAULT_VERSION
from appliance_disks import Disk, Partition

# A disk whose first partition (the system partition) is 2.4 GB and cannot be
# grown: plenty of room for the default package.
DISK = {"/dev/sda": [
    Partition(2048, 4982527, 4980480, "fd", "Linux raid autodetect"),
    Partition(4982528, 9176831, 4194304, "82", "Linux swap / Solaris"),
    Partition(9437184, 209715199, 200278016, "fd", "Linux raid autodetect"),
]}


def version(major, minor, build, product=None, **extra):
    v = dict(DEFAULT_VERSION, majorversion=str(major), minorversion=str(minor),
             buildnumber=str(build), **extra)
    if product is None:
        v.pop("productversion")
    else:
        v["productversion"] = product
    return v


def package(**changes):
    return {"VERSION": dict(DEFAULT_PACKAGE_VERSION, **{k: str(v) for k, v in changes.items()})}


def analysed(make_appliance, args=(), **layout):
    layout.setdefault("partitions", DISK)
    app = make_appliance(**layout)
    return app, app.run(*args, record_progress=True)


def assert_refused(r, result, message=None):
    assert r.status == result, r.syslog
    assert r.progress_sequence == [("A", -result)]
    assert r.has_log(rf"^\S+:\d+ fail to analyze, error = {result}, ")
    assert r.update_log[-1].endswith(f"\tFailed to accomplish the update! (errno = {result})")
    if message is None:
        assert r.message is None
    else:
        assert r.message == f'extramsg="{message}"\n'


def assert_accepted(r):
    """The analysis let the update through (what follows it is not looked at
    here)."""
    assert not r.has_log(r"fail to analyze"), r.syslog
    assert r.progress_sequence[:1] == [("A", 10)]


@pytest.mark.parametrize("major, minor, build, text", [
    (2, 0, 1000, "Please upgrade to QOM 2.1 first."),
    (2, 1, 3000, "Please upgrade to QOM 4.3 first."),
    (4, 2, 4000, "Please upgrade to QOM 4.3 first."),
    (4, 3, 4500, "Please upgrade to QOM 5.0 first."),
    (4, 99, 4500, "Please upgrade to QOM 5.0 first."),
    (5, 0, 5564, "Please upgrade to QOM 5.2-5565 first."),
    (5, 2, 5565, "Please upgrade to QOM 6.0-7321 first."),
    (6, 0, 7320, "Please upgrade to QOM 6.0-7321 first."),
])
def test_upgrade_path_gate(make_appliance, major, minor, build, text):
    app, r = analysed(make_appliance, version=version(major, minor, build, "x"),
                      package=package(buildnumber=build - 1))
    assert_refused(r, 20, text)
    assert r.has_log(rf"orgQOMVersion={major * 100 + minor}$")


def test_refusal_replaces_earlier_message_and_keeps_other_keys(make_appliance):
    app, _ = analysed(make_appliance, version=version(6, 0, 7320, "6.0"),
                      files={"/tmp/update.message": 'other="kept"\nextramsg="old text"\n'})
    r = app.run()
    assert r.status == 20
    assert r.message == 'other="kept"\nextramsg="Please upgrade to QOM 6.0-7321 first."\n'


@pytest.mark.parametrize("installed, package_build, result", [
    (7321, 7321, 10),
    (7321, 7320, 10),
    (7321, 7322, 0),
])
def test_build_order(make_appliance, installed, package_build, result):
    app, r = analysed(make_appliance, version=version(6, 0, installed, "6.0"),
                      package=package(buildnumber=package_build, productversion="6.1"))
    if result:
        assert_refused(r, result)
        assert r.upgrade_lines() == []
    else:
        assert_accepted(r)
        assert r.upgrade_lines() == [f"6.0.{installed} to version 6.1.{package_build}"]


def test_upgrade_line_without_installed_product_version(make_appliance):
    app, r = analysed(make_appliance, version=dict(version(6, 1, 7400), buildphase="3"),
                      package=package(buildnumber=7401, productversion="6.1"))
    assert_accepted(r)
    assert r.upgrade_lines() == ["6.1.3.7400 to version 6.1.7401"]


@pytest.mark.parametrize("installed_major, package_major", [(1, 6), (6, 1)])
def test_major_version_one_is_refused(make_appliance, installed_major, package_major):
    app, r = analysed(make_appliance, version=version(installed_major, 50, 8000, "x"),
                      package=package(majorversion=package_major, minorversion=50))
    assert_refused(r, 13)


@pytest.mark.parametrize("installed, accepted", [
    ("QUOR_PPC_QS200", True),
    ("quor_ppc_qs201", False),
])
def test_model_identity(make_appliance, installed, accepted):
    app, r = analysed(make_appliance, platform={"unique": installed},
                      version=version(6, 2, 25556, "6.2"))
    if accepted:
        assert_accepted(r)
    else:
        assert_refused(r, 12)
        assert r.has_log(rf"Org Unique = \[{installed}\], New Unique=\[quor_ppc_qs200\]")


@pytest.mark.parametrize("extract_kib, accepted", [
    # /dev/md0 is 20000 KiB: the room must exceed extractsize + 10239 KiB.
    (20000 - 10240, True),
    (20000 - 10239, False),
])
def test_room_on_a_raid_system_partition(make_appliance, extract_kib, accepted):
    app, r = analysed(make_appliance, platform={"unique": "quor_ppc_qs200", "supportraid": "yes"},
                      block_devices={"/dev/md0": Disk(size_kib=20000)},
                      package=package(extractsize=extract_kib))
    if accepted:
        assert_accepted(r)
    else:
        assert_refused(r, 16, "System volume is insufficient to extract upgrade patch, please "
                              "backup all files and restore to factory default.")
        assert r.has_log(rf"System Partition is not sufficient\. \(20000 < {extract_kib + 10240}\)")


@pytest.mark.parametrize("part3_start, room_kib", [
    (1333332, 361431),   # can still be grown: counts as the grown size
    (1333331, 265041),   # cannot: its real size
])
def test_room_on_a_partition_that_can_be_grown(make_appliance, part3_start, room_kib):
    disk = {"/dev/sda": [Partition(2048, 532129, 530082, "fd", "Linux raid autodetect"),
                         Partition(532130, 1333330, 801201, "82", "Linux swap / Solaris"),
                         Partition(part3_start, 9999999, 9999999 - part3_start + 1, "fd",
                                   "Linux raid autodetect")]}
    app, r = analysed(make_appliance, partitions=disk,
                      package=package(extractsize=room_kib - 10239))
    assert_refused(r, 16, "System volume is insufficient to extract upgrade patch, please "
                          "backup all files and restore to factory default.")
    assert r.has_log(rf"System Partition is not sufficient\. \({room_kib} < {room_kib + 1}\)")


@pytest.mark.parametrize("big", [
    2 * 1024 ** 4 // 512,
    # 4 TiB hold 2^32 KiB; 8 TiB and 4 MiB would wrap to 4096 KiB.
    4 * 1024 ** 4 // 512,
    (8 * 1024 ** 4 + 4 * 1024 ** 2) // 512,
])
def test_large_partition_does_not_wrap_into_a_refusal(make_appliance, big):
    # Partitions of 2 TiB and more: the room must be compared without wrapping.
    disk = {"/dev/sda": [Partition(2048, 2048 + big - 1, big, "83", "Linux"),
                         Partition(2048 + big, 2048 + big + 99, 100, "82", "swap"),
                         Partition(2148 + big, 2148 + 2 * big, big, "83", "Linux")]}
    app, r = analysed(make_appliance, partitions=disk)
    assert_accepted(r)


NEAR_2_63 = 2 ** 63 - 1000


@pytest.mark.parametrize("sizes", [
    {"extractsize": NEAR_2_63},
    {"extractsize": 2 ** 63 - 1},
    {"extractsize": "99999999999999999999"},
    {"extractsize": "-99999999999999999999"},
    # Each fits alone; their sum does not.
    {"packageextractsize": NEAR_2_63},
    {"indexdbextractsize": 2 ** 62, "quorhdpackimgextractsize": 2 ** 62},
])
def test_extract_sizes_that_do_not_fit_are_refused(make_appliance, sizes):
    app, r = analysed(make_appliance, package=package(**sizes))
    # The package is damaged: the user is not told to make room.
    assert_refused(r, 16, "The update package is damaged. Please download it again.")
    assert r.has_log(r"^\S+:\d+ extract sizes too large: ")


def network_install(make_appliance, pkg_kib=64, disk_version=None, volume_kib=8192, **layout):
    files = {}
    if disk_version is not None:
        files["/etc.defaults/VERSION"] = disk_version
        files["/etc.defaults/quorinfo.conf"] = {"unique": "quor_ppc_qs200"}
    layout.setdefault("version", version(6, 1, 7000, "6.1"))
    return analysed(
        make_appliance, initrd=False,
        volumes={"/volume1": volume_kib * 1024, "/volume2": None},
        update_dir="/volume2/upd@te",
        block_devices={"/dev/sda1": Disk(files=files)},
        package=package(packageextractsize=pkg_kib, buildnumber=7400, productversion="6.2"),
        **layout)


@pytest.mark.parametrize("pkg_kib, accepted", [(4095, True), (4096, False)])
def test_room_for_packages_on_internal_volumes(make_appliance, pkg_kib, accepted):
    # /volume1 is an empty tmpfs of 8192 KiB: twice the packages must fit
    # with room to spare.
    app, r = network_install(make_appliance, pkg_kib=pkg_kib)
    if accepted:
        assert_accepted(r)
        assert r.has_log(r"CheckPackageSize, err=0$")
    else:
        assert_refused(r, 16, "Insufficient capacity for update. Please make sure the volume "
                              "has at least 9.00 MB available.")
        assert r.has_log(r"\[CheckPackageSize\] Find \[1\] internal volume, external volume "
                         r"count= \[0\]")
    # In a network install /tmpRoot is released on every exit.
    assert not any(m[1] == "/tmpRoot" for m in app_mounts(app))


def app_mounts(app):
    text = (app.work / "mounts.after").read_text() if (app.work / "mounts.after").exists() else ""
    return [tuple(ln.split(" ", 1)) for ln in text.splitlines()]


@pytest.mark.parametrize("disk_build, result, lines", [
    (7500, 10, 1),   # the disk holds a newer system
    (7400, 0, 2),    # equal builds are accepted in a network install
    (7300, 0, 2),
    (None, 0, 1),    # no readable system on the disk
])
def test_network_install_checks_the_system_on_the_disk(make_appliance, disk_build, result,
                                                       lines):
    disk_version = None if disk_build is None else version(6, 1, disk_build, "6.1")
    app, r = network_install(make_appliance, disk_version=disk_version)
    if result:
        assert_refused(r, result)
    else:
        assert_accepted(r)
    assert len(r.upgrade_lines()) == lines
