#!/bin/sh
# The main job: installs what is missing, builds, and runs the updater on a
# simulated appliance, showing what a user of the appliance would see.
set -eu
cd "$(dirname "$0")/.."
# The demo runs this machine's build: the target's compiler, emulator and
# libraries are not needed for it.
PPC_DEPS=0 scripts/deps.sh
# Only what the demo runs: the program, the launcher of the fake appliance and
# the "cksum -o 3" stand-in it installs there. The tests (most of a whole
# build) are built by scripts/test.sh, in the same build directory.
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" \
    --target updater appliance-exec cksum-o3
UPDATER_BIN="$PWD/build/default/updater" \
APPLIANCE_EXEC="$PWD/build/default/tools/appliance-exec" \
    /usr/bin/python3 scripts/demo.py
