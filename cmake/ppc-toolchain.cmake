# Cross-build for the appliance's processor: 32-bit big-endian PowerPC, with
# Debian's g++-powerpc-linux-gnu. The results run here under qemu-ppc, which
# CTest puts in front of every test command.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(PPC_TRIPLE powerpc-linux-gnu)
set(PPC_SYSROOT /usr/${PPC_TRIPLE})
set(CMAKE_C_COMPILER ${PPC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PPC_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${PPC_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-ppc -L ${PPC_SYSROOT}, without CAP_SYS_TIME when run as root.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-ppc-run.sh)

# The system libraries Debian has for this machine only (json-c, zlib), built
# for the target by scripts/ppc-deps.sh; searched there first.
set(PPC_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/ppc-deps)
get_filename_component(PPC_DEPS ${PPC_DEPS} ABSOLUTE)
if(EXISTS ${PPC_DEPS}/.done)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${PPC_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${PPC_DEPS}/lib/pkgconfig)
else()
  # Nothing of this machine's own pkg-config files fits the target.
  set(ENV{PKG_CONFIG_LIBDIR} ${PPC_SYSROOT}/lib/pkgconfig)
  # What the configure step says when it looks for json-c or zlib
  # (cmake/optional_parts.cmake, tests/CMakeLists.txt).
  set(UPDATER_DEPS_HINT "the target's json-c and zlib are not built yet: \
scripts/ppc-deps.sh builds them into build/ppc-deps (scripts/deps.sh calls it)")
endif()
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs are linked statically: the fake appliance runs them in a chroot of
# this machine's files, where no loader or library of the target lies.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
