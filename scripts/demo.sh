#!/bin/sh
# The main job: installs what is missing, builds, and runs the updater on a
# simulated appliance, showing what a user of the appliance would see.
set -eu
cd "$(dirname "$0")/.."
# The demo runs this machine's build: the target's compiler, emulator and
# libraries are not needed for it.
PPC_DEPS=0 scripts/deps.sh
scripts/build.sh default
UPDATER_BIN="$PWD/build/default/updater" \
APPLIANCE_EXEC="$PWD/build/default/tools/appliance-exec" \
    /usr/bin/python3 scripts/demo.py
