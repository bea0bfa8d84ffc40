#!/usr/bin/python3
"""The demo: a simulated appliance, and what a user of the appliance sees when
the updater runs on it."""

import os
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "appliance"))

from appliance import Appliance, Layout  # noqa: E402

LEVELS = ["EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"]


def show(title, app, args, **kw):
    print(f"\n=== {title}")
    print(f"$ {app.layout.update_dir}/updater {' '.join(args)}")
    seen = []

    def progress(content):
        seen.append(content)
        print(f"  progress  {content.decode(errors='replace')!r}")

    r = app.run(*args, on_progress=progress, **kw)
    if r.stdout:
        print(textwrap.indent(r.stdout.rstrip("\n"), "  stdout    "))
    if r.progress is not None and (not seen or seen[-1] != r.progress):
        print(f"  progress  {r.progress.decode(errors='replace')!r}")
    if r.progress is None:
        print("  progress  (no progress file)")
    if r.message:
        print(textwrap.indent(r.message.rstrip("\n"), "  message   "))
    for line in r.syslog:
        level = LEVELS[line.priority] if 0 <= line.priority < 8 else "?"
        print(f"  syslog    {level:<7} {line.text}")
    for line in r.update_log:
        print(f"  log       {line}")
    print(f"  exit status {r.status}")
    app.path("/var/log/quorupdate.log").unlink(missing_ok=True)
    app.path("/tmp/update.progress").unlink(missing_ok=True)
    return r


def main():
    app = Appliance.build(Layout())
    try:
        print(f"Demo appliance at {app.root}")
        show("Help", app, ["-h"])
        show("A refused option", app, ["-f", "x"])
        show("The on-disk check outside the install ramdisk", app, ["-d", "/volume1/upd@te"])
    finally:
        app.destroy()


if __name__ == "__main__":
    main()
