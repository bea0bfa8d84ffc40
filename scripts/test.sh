#!/bin/sh
# Installs what is missing, checks the style (format, scripts, Python lint),
# builds the normal build and runs every test in it (GoogleTest suites, fuzz
# replays and the fake-appliance scenarios with every fault sweep), then the
# build for the appliance's processor (PowerPC), whose unit tests run under
# qemu-ppc and whose program runs the fake-appliance scenarios (all but the
# long sweeps) through the binfmt_misc entry that scripts/ppc-binfmt.sh
# registers when it is missing.
#
# On a machine with 6 processors or more (or with UPDATER_TESTS=full) the
# sanitizer build (AddressSanitizer, UBSan, LeakSanitizer in every child a
# test starts) runs every test as well. On fewer (UPDATER_TESTS=quick forces
# it) it is left out: with it the run takes well over an hour on 2
# processors, without it about half an hour.
set -eu
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"
tier="${UPDATER_TESTS:-}"
if [ -z "$tier" ]; then
    if [ "$jobs" -ge 6 ]; then tier=full; else tier=quick; fi
fi
case "$tier" in
full) presets="default sanitize ppc" ;;
quick) presets="default ppc" ;;
*) echo "UPDATER_TESTS=$tier: full or quick" >&2; exit 2 ;;
esac
echo "=== $tier test run on $jobs processors: $presets"
scripts/deps.sh
scripts/style.sh
scripts/ppc-binfmt.sh
for preset in $presets; do
    echo "=== $preset build"
    scripts/build.sh "$preset"
    echo "=== $preset tests"
    if [ "$preset" = ppc ]; then
        # Under emulation the long fault sweeps (label "long") take several
        # times as long; one chunk of the flash kill sweep runs.
        # qemu-user 7.2 can hang a child forked while another thread of
        # the program runs (the backup's checksum thread beside the dd of
        # the next partition): seen once in many runs, never natively. So
        # the tests that end by their time limit (CTest's "Timeout"), and
        # those only, are run once more on their own; a line names each with
        # what it gave both times. Any other failure, or a second timeout
        # or failure, fails the run.
        python3 scripts/rerun_timeouts.py "$preset" --preset "$preset" -- -j "$jobs" -LE long
    else
        ctest --preset "$preset" -j "$jobs"
    fi
done
