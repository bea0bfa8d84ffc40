#!/bin/sh
# Installs what is missing, checks the style (format, scripts, Python lint),
# builds the normal build and runs every test in it (GoogleTest suites, fuzz
# replays and the fake-appliance scenarios with every fault sweep).
#
# On a machine with 6 processors or more (or with UPDATER_TESTS=full) it then
# does the same in the sanitizer build (AddressSanitizer, UBSan, LeakSanitizer
# in every child a test starts), and builds for the appliance's processor
# (PowerPC), whose unit tests run under qemu-ppc and whose program runs the
# fake-appliance scenarios through the binfmt_misc entry that
# scripts/ppc-binfmt.sh registers when it is missing. On fewer processors
# (UPDATER_TESTS=quick forces it) those two builds are left out: with them the
# run would take well over an hour on 2 processors, the normal build alone
# about half an hour.
set -eu
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"
tier="${UPDATER_TESTS:-}"
if [ -z "$tier" ]; then
    if [ "$jobs" -ge 6 ]; then tier=full; else tier=quick; fi
fi
case "$tier" in
full) presets="default sanitize ppc" ;;
quick) presets="default" ;;
*) echo "UPDATER_TESTS=$tier: full or quick" >&2; exit 2 ;;
esac
echo "=== $tier test run on $jobs processors: $presets"
if [ "$tier" = full ]; then
    scripts/deps.sh
else
    PPC_DEPS=0 scripts/deps.sh
fi
scripts/style.sh
if [ "$tier" = full ]; then
    scripts/ppc-binfmt.sh
fi
for preset in $presets; do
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
