"""The hooks (-k pre, -k post) with the tables the program carries."""

import pytest


@pytest.mark.parametrize("word", ["pre", "post"])
def test_shipped_hooks_succeed(make_appliance, word):
    app = make_appliance(initrd=True)
    r = app.run("-k", word)
    assert r.status == 0, r.syslog
    assert r.progress is None
    assert not r.has_log(r"execute hook action|failed|interruptted|not available"), r.syslog


def test_hooks_without_a_readable_build_still_succeed(make_appliance):
    app = make_appliance(initrd=True, version=None)
    r = app.run("-k", "pre")
    assert r.status == 0, r.syslog
    assert r.has_log(r"^updater_hook\.cpp:\d+ Failed to get buildnum from /etc\.defaults/VERSION$")
