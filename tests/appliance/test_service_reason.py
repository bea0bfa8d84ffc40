"""The failure end of a run on installed build 7135: package services lose
the start reason "qom-upgrade", written into their runtime layer."""

import re

import pytest

from appliance import DEFAULT_VERSION

BASE = {"auto_start": "yes", "init_job_map": {"upstart": ["job"]}}


def service(**members):
    return dict(BASE, **members)


SERVICES = {
    # Runtime reasons hold the upgrade and another reason: the other stays.
    "pkg-runtime": {"default": service(is_package="yes"),
                    "runtime": {"custom": ["qom-upgrade", "boot"], "pause": "no"}},
    # The reasons come from the override: the remainder goes to the runtime
    # layer, the override file is left as it was.
    "pkg-override": {"default": service(is_package="yes"),
                     "override": {"custom": ["user", "qom-upgrade"]}},
    # Only the upgrade reason in the runtime layer: the runtime file loses
    # its list and the default's reasons show through again.
    "pkg-last": {"default": service(is_package="yes", custom=["other"]),
                 "runtime": {"custom": ["qom-upgrade"]}},
    # The upgrade reason stands in the default layer itself: removing it
    # leaves an empty list, which removes the runtime list, so the default's
    # "qom-upgrade" shows through unchanged.
    "pkg-default": {"default": service(is_package="yes", custom=["qom-upgrade"])},
    # Not package services: untouched.
    "plain": {"default": service(), "runtime": {"custom": ["qom-upgrade", "boot"]}},
    "caps": {"default": service(is_package="YES"), "runtime": {"custom": ["qom-upgrade"]}},
    # A default file that fails the schema is moved aside by the listing.
    "broken": {"default": {"auto_start": "yes", "is_package": "yes"},
               "runtime": {"custom": ["qom-upgrade"]}},
}


def failing_run(make_appliance, build):
    """A small update refused for its model identity (result 12)."""
    app = make_appliance(platform={"unique": "quor_ppc_other", "os_name": "QOM"},
                         version=dict(DEFAULT_VERSION, buildnumber=build),
                         services=SERVICES)
    return app, app.run("-r", "/volume1")


def test_build_7135_removes_the_upgrade_reason(make_appliance):
    app, r = failing_run(make_appliance, "7135")
    assert r.status == 12
    assert r.has_log(r"^\S+:\d+ Start reset reason for v\.7135 $")
    assert r.has_log(r"^\S+:\d+ Failed to accomplish the update! \(errno = 12\)$")
    assert not r.has_log(r"not available")
    assert not r.has_log(r"Failed to (reset|get info of)")

    assert app.service_layer("runtime", "pkg-runtime") == {"custom": ["boot"], "pause": "no"}
    assert app.service_layer("override", "pkg-override") == {"custom": ["user", "qom-upgrade"]}
    assert app.service_layer("runtime", "pkg-override") == {"custom": ["user"]}
    assert app.service_layer("runtime", "pkg-last") == {}
    assert app.service_layer("default", "pkg-last") == SERVICES["pkg-last"]["default"]
    # The layering keeps the default's reason: the merge still shows it.
    assert app.service_layer("runtime", "pkg-default") == {}
    assert app.service_layer("default", "pkg-default")["custom"] == ["qom-upgrade"]

    for name in ("plain", "caps"):
        assert app.service_layer("runtime", name) == SERVICES[name]["runtime"], name
    assert app.service_layer("default", "broken") is None
    assert app.service_layer("error", "broken") == SERVICES["broken"]["default"]
    assert app.service_layer("runtime", "broken") == {"custom": ["qom-upgrade"]}


@pytest.mark.parametrize("build", ["7136", "713", "71355"])
def test_other_builds_touch_nothing(make_appliance, build):
    app, r = failing_run(make_appliance, build)
    assert r.status == 12
    assert r.has_log(r"^\S+:\d+ No need to reset reason for v\." + re.escape(build) + " $")
    assert not r.has_log(r"Start reset reason")
    for name, layers in SERVICES.items():
        for layer, value in layers.items():
            assert app.service_layer(layer, name) == value, (name, layer)
    assert app.service_layer("error", "broken") is None


def test_successful_run_on_7135_touches_nothing(make_appliance):
    app = make_appliance(version=dict(DEFAULT_VERSION, buildnumber="7135"),
                         services=SERVICES)
    app.write(f"{app.layout.update_dir}/noflashupdate", "")
    r = app.run("-r", "/volume1")
    assert r.status == 0, r.syslog
    assert not r.has_log(r"reset reason")
    assert app.service_layer("runtime", "pkg-runtime") == SERVICES["pkg-runtime"]["runtime"]
    assert app.service_layer("runtime", "pkg-last") == SERVICES["pkg-last"]["runtime"]


def test_reset_reaches_the_empty_name_and_the_longest_names(make_appliance):
    # ".cfg" is the service with the empty name; a name of 222 characters
    # fits the default directory but not the error directory, which only an
    # invalid file needs.
    long_name = "p" * 222
    services = {name: {"default": service(is_package="yes"),
                       "runtime": {"custom": ["qom-upgrade", "boot"]}}
                for name in ("", long_name)}
    app = make_appliance(platform={"unique": "quor_ppc_other", "os_name": "QOM"},
                         version=dict(DEFAULT_VERSION, buildnumber="7135"), services=services)
    r = app.run("-r", "/volume1")
    assert r.status == 12
    assert not r.has_log(r"Failed to (reset|get info of)")
    for name in services:
        assert app.service_layer("runtime", name) == {"custom": ["boot"]}, name
