#!/bin/sh
# Installs the Debian packages that the build, the tests and the demo need,
# when they are missing, and builds the target's json-c and zlib from their
# Debian sources (scripts/ppc-deps.sh, once; PPC_DEPS=0 skips these and the
# target's compiler and emulator). Needs root on a fresh machine; does nothing
# when all are present.
set -eu

PACKAGES="
g++
cmake
make
pkg-config
googletest
libgtest-dev
libicu-dev
libjson-c-dev
zlib1g-dev
python3
python3-pytest
util-linux
mount
e2fsprogs
xz-utils
coreutils
time
clang-format
shellcheck
flake8
strace
"
# The build for the appliance's processor (PowerPC) and its emulator; with
# PPC_DEPS=0 they are left out, with the target's json-c and zlib.
if [ "${PPC_DEPS:-1}" != 0 ]; then
    PACKAGES="$PACKAGES g++-powerpc-linux-gnu qemu-user qemu-user-static dpkg-dev"
fi

# Only the fuzz preset (scripts/fuzz.sh) needs clang and libFuzzer's runtime;
# the build and the tests do not. FUZZ=1 installs them too.
if [ "${FUZZ:-0}" = 1 ]; then
    PACKAGES="$PACKAGES clang libclang-rt-14-dev"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $missing
fi

if [ "${PPC_DEPS:-1}" != 0 ]; then
    "$(dirname "$0")/ppc-deps.sh"
fi
