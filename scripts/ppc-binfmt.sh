#!/bin/sh
# Lets this machine's kernel start programs built for the appliance's
# processor (32-bit big-endian PowerPC ELF) through Debian's qemu-ppc-static,
# so that the fake appliance runs the target build's updater and its helper
# programs as it runs the native ones. Needs root.
#
#   scripts/ppc-binfmt.sh            register, when no entry for such programs
#                                    is there yet
#   scripts/ppc-binfmt.sh --check    exit 0 when such programs can be started
#   scripts/ppc-binfmt.sh --remove   remove the entry this script registered
#
# The entry is "updater-qemu-ppc" in binfmt_misc, with the flags F (the
# interpreter is opened now, so it is found from inside a chroot) and P (the
# program keeps the argv[0] it was started with, from which the updater takes
# its update directory). It stays registered after the tests, as does the
# binfmt_misc mount, for the next run; --remove takes the entry away. An
# entry that another package or person made for these programs is used as it
# is and never changed.
set -eu
dir=/proc/sys/fs/binfmt_misc
name=updater-qemu-ppc
interp=/usr/bin/qemu-ppc-static
# The ELF header of a 32-bit big-endian PowerPC executable, and the bits of it
# that count (as qemu's own registration has them).
magic='\x7fELF\x01\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x14'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff'
magic_hex=7f454c4601020100000000000000000000020014

# Prints the name of an enabled entry that starts PowerPC programs.
find_entry() {
    for f in "$dir"/*; do
        case "${f##*/}" in register | status) continue ;; esac
        [ -f "$f" ] || continue
        if grep -qx enabled "$f" && grep -q "^magic $magic_hex" "$f"; then
            echo "${f##*/}"
            return 0
        fi
    done
    return 1
}

case "${1:-}" in
--check)
    [ -f "$dir/status" ] && grep -qx enabled "$dir/status" && find_entry >/dev/null
    exit
    ;;
--remove)
    if [ -f "$dir/$name" ]; then
        echo -1 >"$dir/$name"
        echo "binfmt_misc: removed $name"
    fi
    exit 0
    ;;
"") ;;
*)
    echo "usage: $0 [--check | --remove]" >&2
    exit 2
    ;;
esac

if [ ! -f "$dir/register" ]; then
    mount -t binfmt_misc binfmt_misc "$dir"
fi
if [ "$(cat "$dir/status")" != enabled ]; then
    echo "binfmt_misc is disabled on this machine ($dir/status); not changed" >&2
    exit 1
fi
if entry="$(find_entry)"; then
    if ! grep -q '^flags:.*F' "$dir/$entry"; then
        echo "binfmt_misc: the entry $entry (without the flag F) starts PowerPC programs;" \
            "the fake appliance needs its interpreter inside the chroot" >&2
    fi
    exit 0
fi
if [ ! -x "$interp" ]; then
    echo "$interp is missing (Debian package qemu-user-static; scripts/deps.sh installs it)" >&2
    exit 1
fi
printf ':%s:M::%s:%s:%s:FP' "$name" "$magic" "$mask" "$interp" >"$dir/register"
echo "binfmt_misc: registered $name ($interp)"
