#!/bin/sh
# Installs what is missing, checks the style (format, scripts, Python lint),
# builds the normal and the sanitizer build and runs every test (GoogleTest
# suites and the fake-appliance scenarios) in both; then the build for the
# appliance's processor (PowerPC), whose unit tests run under qemu-ppc.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/style.sh
jobs="$(nproc 2>/dev/null || echo 2)"
for preset in default sanitize ppc; do
    echo "=== $preset build"
    scripts/build.sh "$preset"
    echo "=== $preset tests"
    ctest --preset "$preset" -j "$jobs"
done
