#!/bin/sh
# Cross-builds the system libraries that Debian ships for this machine only
# (json-c and zlib) for the appliance's processor, 32-bit big-endian PowerPC,
# as static libraries with their pkg-config files:
#
#   scripts/ppc-deps.sh [PREFIX]        (default: build/ppc-deps)
#
# The sources are Debian's source packages, fetched with apt-get source
# through a private deb-src list and a private apt state under
# PREFIX/.apt: the machine's own apt sources, lists and caches are neither
# read for this nor changed. A finished build leaves PREFIX/.done; a second
# call then does nothing (delete PREFIX to build again). The preset "ppc"
# finds the libraries in build/ppc-deps.
set -eu
cd "$(dirname "$0")/.."
top="$PWD"
prefix="${1:-$top/build/ppc-deps}"
case "$prefix" in
/*) ;;
*) prefix="$top/$prefix" ;;
esac
packages="json-c zlib"
stamp="$prefix/.done"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$packages" ]; then
    exit 0
fi

triple=powerpc-linux-gnu
jobs="$(nproc 2>/dev/null || echo 2)"
apt_dir="$prefix/.apt"
src="$prefix/.src"
rm -rf "$src"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src"
cat >"$apt_dir/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
EOF
set -- -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" \
    -o Debug::NoLocking=1
if [ "$(id -u)" = 0 ]; then
    # The download runs as root too: apt's sandbox user cannot write here.
    set -- "$@" -o APT::Sandbox::User=root
fi
echo "=== ppc deps: fetching the sources of $packages"
apt-get "$@" -qq update
# shellcheck disable=SC2086
(cd "$src" && apt-get "$@" -qq source $packages >/dev/null)

echo "=== ppc deps: zlib"
zsrc="$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'zlib-*')"
(cd "$zsrc" && CHOST="$triple" CFLAGS="-O2" ./configure --static --prefix="$prefix" >/dev/null &&
    make -s -j "$jobs" libz.a && make -s install >/dev/null)

echo "=== ppc deps: json-c"
jsrc="$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'json-c-*')"
cmake -S "$jsrc" -B "$src/json-c-build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/ppc-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DDISABLE_WERROR=ON \
    -Wno-dev >/dev/null
cmake --build "$src/json-c-build" -j "$jobs" >/dev/null
cmake --install "$src/json-c-build" >/dev/null

rm -rf "$src"
echo "$packages" >"$stamp"
