#!/bin/sh
# Fails when the sources are off the project's style: C++ files that
# clang-format (root .clang-format) would change, shellcheck findings in the
# scripts, flake8 findings in the Python of the tests, benchmarks and demo,
# and includes that run back up a layer (scripts/layers.py).
set -eu
cd "$(dirname "$0")/.."

status=0

echo "=== clang-format"
# shellcheck disable=SC2046
if ! clang-format --dry-run --Werror $(git ls-files -- 'lib/*.cpp' 'lib/*.hpp' 'lib/*.h' \
        'updater/*.cpp' 'updater/*.hpp' 'updater/*.h' 'tools/*.cpp' 'tools/*.hpp' 'tools/*.h' \
        'tests/*.cpp' 'tests/*.hpp' 'tests/*.h'); then
    echo "clang-format: run 'clang-format -i' on the files above" >&2
    status=1
fi

echo "=== include layers"
if ! python3 scripts/layers.py; then
    status=1
fi

echo "=== shellcheck"
if ! shellcheck scripts/*.sh .ci/run; then
    status=1
fi

echo "=== flake8"
if ! flake8 tests bench scripts; then
    status=1
fi

exit "$status"
