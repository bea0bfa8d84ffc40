#!/bin/sh
# Installs what is missing, checks the style (format, scripts, Python lint),
# builds the normal and the sanitizer build and runs every test (GoogleTest
# suites and the fake-appliance scenarios) in both; then the build for the
# appliance's processor (PowerPC), whose unit tests run under qemu-ppc and
# whose program runs the fake-appliance scenarios through the binfmt_misc
# entry that scripts/ppc-binfmt.sh registers when it is missing.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/style.sh
scripts/ppc-binfmt.sh
jobs="$(nproc 2>/dev/null || echo 2)"
for preset in default sanitize ppc; do
    echo "=== $preset build"
    scripts/build.sh "$preset"
    echo "=== $preset tests"
    if [ "$preset" = ppc ]; then
        # Under emulation the long fault sweeps (label "long") take several
        # times as long; one chunk of the flash kill sweep runs.
        ctest --preset "$preset" -j "$jobs" -LE long
    else
        ctest --preset "$preset" -j "$jobs"
    fi
done
