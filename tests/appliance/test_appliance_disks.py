"""The fake appliance's volumes, disk images, partition-table stand-in and
mount table, seen from a shell inside it."""

from appliance import Disk, Partition

MIB = 1 << 20


def sh(app, script):
    return app.run("-c", script, program="/bin/sh")


def test_volumes_of_a_chosen_size_have_exact_free_space(make_appliance):
    # The first volume holds the package with the updater, which a sanitizer
    # build makes several MiB long.
    app = make_appliance(volumes={"/volume1": 64 * MIB, "/volume2": 3 * MIB,
                                  "/volumeUSB1/usbshare": 2 * MIB})
    r = sh(app, "for v in /volume1 /volume2 /volumeUSB1/usbshare; do "
                "stat -f -c '%n %a %S %b' $v; done; grep ' /volume' /proc/mounts")
    assert r.status == 0, r.stderr
    lines = r.stdout.splitlines()
    # name, available blocks, block size, total blocks
    free = {f[0]: int(f[1]) * int(f[2]) for f in (ln.split() for ln in lines[:3])}
    total = {f[0]: int(f[3]) * int(f[2]) for f in (ln.split() for ln in lines[:3])}
    assert total == {"/volume1": 64 * MIB, "/volume2": 3 * MIB,
                     "/volumeUSB1/usbshare": 2 * MIB}
    # The package in /volume1/upd@te takes some of the first volume.
    assert free["/volume1"] < 64 * MIB
    assert free["/volume2"] == 3 * MIB
    mounted = [ln.split()[1] for ln in lines[3:]]
    assert mounted == ["/volume1", "/volume2", "/volumeUSB1/usbshare"]


def test_block_devices_are_real_images(make_appliance):
    app = make_appliance(block_devices={
        "/dev/md0": Disk(size_mib=8, files={"/etc.defaults/VERSION": {"buildnumber": "1234"}}),
        "/dev/sda1": Disk(size_mib=4),
    })
    r = sh(app, "set -e; mkdir -p /tmpRoot; mount /dev/md0 /tmpRoot; "
                "cat /tmpRoot/etc.defaults/VERSION; grep ' /tmpRoot ' /proc/mounts; "
                "echo written > /tmpRoot/new; umount /tmpRoot; "
                "mount /dev/sda1 /tmpRoot; ls /tmpRoot")
    assert r.status == 0, r.stderr
    out = r.stdout.splitlines()
    assert out[0] == 'buildnumber="1234"'
    assert out[1].startswith("/dev/md0 /tmpRoot ext2 rw")
    assert out[2:] == ["lost+found"]
    # What the run wrote stays on the image.
    assert app.read_block_file("/dev/md0", "/new") == b"written\n"
    assert app.read_block_file("/dev/md0", "/missing") is None


def test_partition_table_stand_in(make_appliance):
    app = make_appliance(partitions={"/dev/sda": [
        Partition(2048, 4982527, 4980480, "fd", "Linux raid autodetect"),
        Partition(4982528, 9176831, 4194304, "82", "Linux swap / Solaris"),
    ]})
    r = sh(app, "/sbin/sfdisk -l -uS -N2 /dev/sda; /sbin/sfdisk -l -uS -N1 /dev/sda; "
                "/sbin/sfdisk -l -uS -N3 /dev/sda; echo status $?; "
                "/sbin/sfdisk -l -uS -N1 /dev/sdb; echo status $?")
    assert r.status == 0, r.stderr
    assert [ln.split() for ln in r.stdout.splitlines()] == [
        ["/dev/sda2", "4982528", "9176831", "4194304", "82", "Linux", "swap", "/", "Solaris"],
        ["/dev/sda1", "2048", "4982527", "4980480", "fd", "Linux", "raid", "autodetect"],
        ["status", "1"],
        ["status", "1"],
    ]


def test_mount_table_of_the_test(make_appliance):
    table = ("/dev/md0 / ext4 rw,relatime 0 0\n"
             "/dev/vg1/volume_1 /volume1 ext4 ro,relatime 0 0\n")
    app = make_appliance(proc={"mounts": table, "sys/kernel/quor_dyn_module": "0\n"})
    r = sh(app, "cat /proc/mounts")
    assert r.status == 0, r.stderr
    assert r.stdout == table
