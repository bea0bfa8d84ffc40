#!/bin/sh
# Installs what is missing, checks the style (format, scripts, Python lint),
# builds the normal and the sanitizer build, and runs every test (GoogleTest
# suites and the fake-appliance scenarios) in both.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/style.sh
jobs="$(nproc 2>/dev/null || echo 2)"
for preset in default sanitize; do
    echo "=== $preset build"
    scripts/build.sh "$preset"
    echo "=== $preset tests"
    ctest --preset "$preset" -j "$jobs"
done
