"""The on-disk comparison (-d) of the install ramdisk: the package in the
given directory against the system on the disk's system partition, mounted at
/tmpRoot for the comparison and always released afterwards."""

import pytest

from appliance import DEFAULT_PACKAGE_VERSION
from appliance_disks import Disk


def disk_version(major=6, build=7321):
    return {"majorversion": str(major), "minorversion": "0", "productversion": f"{major}.0",
            "buildphase": "0", "buildnumber": str(build)}


def disk_files(version):
    if version is None:
        return {"etc.defaults/quorinfo.conf": {"unique": "quor_ppc_qs200"}}
    return {"etc.defaults/quorinfo.conf": {"unique": "quor_ppc_qs200"},
            "etc.defaults/VERSION": version}


def package_version(**changes):
    v = dict(DEFAULT_PACKAGE_VERSION, productversion="6.1")
    for k, val in changes.items():
        if val is None:
            v.pop(k)
        else:
            v[k] = str(val)
    return v


def on_disk(make_appliance, disk, package, update_dir="/volume2/upd@te", arg=None):
    devices = {} if disk is False else {"/dev/sda1": Disk(files=disk_files(disk))}
    app = make_appliance(initrd=False, volumes={"/volume1": None, "/volume2": None},
                         update_dir=update_dir, package=package, block_devices=devices,
                         # The installed system of the ramdisk is not what is compared.
                         version=disk_version(build=1))
    return app.run("-d", arg or update_dir)


@pytest.mark.parametrize("disk, package, result, lines", [
    pytest.param(None, {"VERSION": package_version(buildnumber=7000)}, 0, [],
                 id="no system on the disk"),
    pytest.param(disk_version(build=7321), {"VERSION": package_version(buildnumber=7321)}, 0,
                 ["6.0.7321 to version 6.1.7321"], id="equal build"),
    pytest.param(disk_version(build=7321), {"VERSION": package_version(buildnumber=7322)}, 0,
                 ["6.0.7321 to version 6.1.7322"], id="newer package"),
    pytest.param(disk_version(build=7321), {"VERSION": package_version(buildnumber=7320)}, 10,
                 [], id="older package"),
    pytest.param(disk_version(major=1, build=100), {"VERSION": package_version()}, 13, [],
                 id="disk major 1"),
    pytest.param(disk_version(), {"VERSION": package_version(majorversion=1)}, 13, [],
                 id="package major 1"),
    pytest.param(disk_version(), {}, 7, [], id="package without VERSION"),
    pytest.param(disk_version(), {"VERSION": package_version(unique=None)}, 9, [],
                 id="package without unique"),
    pytest.param(False, {"VERSION": package_version()}, 5, [], id="no system partition"),
])
def test_on_disk_comparison(make_appliance, disk, package, result, lines):
    r = on_disk(make_appliance, disk, package)
    assert r.status == result, r.syslog
    assert r.upgrade_lines() == lines
    # A side mode: no progress and no message for the user.
    assert r.progress is None
    assert r.message is None
    assert not any(m[1] == "/tmpRoot" for m in r.mounts_after), r.mounts_after
    if result == 5:
        assert r.has_log(r"^\S+:\d+ fail to mount root partition at /tmpRoot$")


def test_directory_argument_is_cut_to_31_characters(make_appliance):
    update_dir = "/volume2/" + "u" * 22
    assert len(update_dir) == 31
    r = on_disk(make_appliance, disk_version(build=7321),
                {"VERSION": package_version(buildnumber=7320)},
                update_dir=update_dir, arg=update_dir + "x" * 9)
    # The package was read from the cut name: it is older than the disk.
    assert r.status == 10, r.syslog
    assert not any(m[1] == "/tmpRoot" for m in r.mounts_after)
