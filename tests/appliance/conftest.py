"""Fixtures of the fake-appliance scenarios.

`make_appliance(**layout_fields)` builds an appliance from a `Layout`
(see appliance.py) and destroys it after the test:

    def test_x(make_appliance):
        app = make_appliance(initrd=False)
        r = app.run("-h")
        assert r.status == 0
"""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from appliance import TARGET, Appliance, Layout  # noqa: E402

SCRIPTS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts")


def _appliances():
    built = []

    def make(**fields):
        app = Appliance.build(Layout(**fields))
        built.append(app)
        return app

    yield make
    for app in built:
        app.destroy()


@pytest.fixture
def make_appliance():
    yield from _appliances()


@pytest.fixture(scope="module")
def make_module_appliance():
    """Like make_appliance, for appliances that the tests of a module share
    (the sweeps, which reset one appliance between their points)."""
    yield from _appliances()


def pytest_collection_modifyitems(config, items):
    """Without root every scenario is skipped, with the reason."""
    if os.geteuid() == 0:
        if TARGET == "ppc" and subprocess.run(
                [os.path.join(SCRIPTS, "ppc-binfmt.sh"), "--check"]).returncode != 0:
            raise pytest.UsageError("UPDATER_TARGET=ppc: this machine cannot start PowerPC "
                                    "programs; register qemu-ppc with scripts/ppc-binfmt.sh")
        return
    skip = pytest.mark.skip(reason="needs root: the fake appliance uses mount namespaces, "
                                   "chroot and loop devices")
    for item in items:
        item.add_marker(skip)
