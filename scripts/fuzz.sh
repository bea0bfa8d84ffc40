#!/bin/sh
# Fuzzes one parser for a while: builds the fuzz preset (clang, libFuzzer,
# ASan+UBSan) and runs fuzz-TARGET for SECONDS seconds, starting from the
# committed seed corpus. New inputs go to build/fuzz/corpus/TARGET, crash
# inputs to build/fuzz/findings/TARGET/. Not part of the test run: a crash
# input, once fixed, is added to tests/fuzz/corpus/TARGET so that every test
# run replays it.
#   scripts/fuzz.sh TARGET [SECONDS]     e.g. scripts/fuzz.sh key_value 60
#   scripts/fuzz.sh --list
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--list" ]; then
    for f in tests/fuzz/fuzz_*.cpp; do
        n="${f##*/fuzz_}"
        echo "${n%.cpp}"
    done
    exit 0
fi
target="${1:?usage: scripts/fuzz.sh TARGET [SECONDS] (--list names the targets)}"
seconds="${2:-60}"
seeds="tests/fuzz/corpus/$target"
[ -d "$seeds" ] || { echo "no target $target" >&2; exit 2; }
FUZZ=1 scripts/deps.sh
jobs="${FUZZ_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "fuzz-$target" >/dev/null
# Absolute paths: a target may change its working directory.
work="$PWD/build/fuzz/corpus/$target"
findings="$PWD/build/fuzz/findings/$target"
mkdir -p "$work" "$findings"
exec "build/fuzz/tests/fuzz/fuzz-$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$PWD/$seeds"
