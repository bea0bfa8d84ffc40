#!/usr/bin/python3
"""The demo: a simulated appliance, and what a user of the appliance sees when
the updater runs on it."""

import os
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "appliance"))

from appliance import DEFAULT_PACKAGE_VERSION, DEFAULT_VERSION, Appliance, Layout  # noqa: E402
from flash import FlashLayout  # noqa: E402
from post_fixtures import (DISK, PATCH_DIR, SYS_DEV, layout, package, seal,  # noqa: E402
                           volume_files)

LEVELS = ["EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"]


def show(title, app, args, **kw):
    print(f"\n=== {title}")
    print(f"$ {app.layout.update_dir}/updater {' '.join(args)}")
    # Every progress text the run writes, in order (the user interface
    # polls the same file).
    r = app.run(*args, record_progress=True, **kw)
    # A text written again unchanged is shown once, with its count.
    shown = []
    for text in r.progress_sequence:
        if shown and shown[-1][0] == text:
            shown[-1][1] += 1
        else:
            shown.append([text, 1])
    for (stage, percent), count in shown:
        print(f"  progress  {stage}:{percent}" + (f"  (x{count})" if count > 1 else ""))
    if r.stdout:
        print(textwrap.indent(r.stdout.rstrip("\n"), "  stdout    "))
    if not r.progress_sequence:
        print("  progress  (none written)")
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


def show_flash(title, directory):
    print(f"  {title}")
    for name, (base, size, length) in FlashLayout.read_entries(directory).items():
        print(f"    {name:<16} base 0x{base:06X} size 0x{size:06X} data 0x{length:06X}")


def full_run():
    """A complete update run: analysis, rewrite of the RedBoot flash, recover
    copy on the system partition and staging on the volume."""
    fl = FlashLayout()
    pkg = package()
    pkg.pop("noflashupdate")
    # Images that nearly fill their partitions (2 MiB and 4 MiB), so that the
    # rewrite shows its steps between P:60 and P:100.
    pkg["zImage"] = os.urandom(0x1C0000)
    pkg["rd.bin"] = os.urandom(0x360000)
    fields = layout(pkg)
    fields["files"] = fl.files()
    fields["proc"] = {**Layout().proc, **fl.proc()}
    app = Appliance.build(Layout(**fields))
    try:
        seal(app)
        print(f"\nDemo appliance at {app.root}")
        print(f"  package {app.layout.update_dir}: "
              f"{', '.join(sorted(os.listdir(app.path(app.layout.update_dir))))}")
        show_flash("flash directory before the run:", app.read("/dev/mtd5"))
        show("A complete update run", app, [])
        show_flash("flash directory after the run:", app.read("/dev/mtd5"))
        print("  staged on /volume1:")
        for name, data in sorted(volume_files(app).items()):
            print(f"    {name:<40} {len(data):>9} bytes")
        print("    checksum.quor: "
              + app.read("/volume1/checksum.quor").decode().rstrip("\n"))
        print(f"  recover patch on the system partition {SYS_DEV} ({PATCH_DIR}):")
        for name, data in sorted(app.image_files(SYS_DEV).items()):
            if name.startswith(PATCH_DIR + "/"):
                print(f"    {name[len(PATCH_DIR) + 1:]:<40} {len(data):>9} bytes")
        loop = app.loops[SYS_DEV]
        app.setup_commands += ['mkdir -p "$R/tmpRoot"', f'mount -t ext2 {loop} "$R/tmpRoot"']
        app.teardown_commands += ['umount "$R/tmpRoot"']
        show("The recover-patch check with the system partition mounted", app,
             ["-a", "/tmpRoot"])
    finally:
        app.destroy()


def main():
    app = Appliance.build(Layout())
    try:
        print(f"Demo appliance at {app.root}")
        show("Help", app, ["-h"])
        show("A refused option", app, ["-f", "x"])
        show("The on-disk check outside the install ramdisk", app, ["-d", "/volume1/upd@te"])
        # A small update whose package asks for no flash rewrite: identity
        # check, post-action, success.
        app.write(f"{app.layout.update_dir}/noflashupdate", "")
        show("A small update (-r) without a flash rewrite", app, ["-r", "/volume1"])
        # The same package for another model is refused.
        app.write(f"{app.layout.update_dir}/VERSION",
                  dict(DEFAULT_PACKAGE_VERSION, unique="quor_ppc_other"))
        show("A small update for another model", app, ["-r", "/volume1"])
    finally:
        app.destroy()
    refused_run()
    full_run()


def refused_run():
    """An update refused by the version gate: the installed system is too old
    to go straight to the package's version, and the message file tells the
    user which version to install first."""
    installed = dict(DEFAULT_VERSION, majorversion="4", minorversion="3", buildnumber="4500",
                     productversion="4.3")
    app = Appliance.build(Layout(version=installed, partitions=DISK))
    try:
        show("An update refused: the installed system is too old", app, [])
    finally:
        app.destroy()


if __name__ == "__main__":
    main()
