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

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L ${PPC_SYSROOT})
