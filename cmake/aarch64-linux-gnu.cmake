# Builds for arm64 (aarch64) Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), whose C library lies in /usr/aarch64-linux-gnu:
#
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# Programs of the build that CMake runs (the test programs, to list their
# cases and to run them) go through the user-mode emulator of Debian's
# qemu-user-static, with that directory as the root it looks in first for
# the programs' loader and libraries; without the emulator they are built
# but cannot run. The static emulator takes no preload of its own, so a
# preload in the environment reaches the arm64 program alone.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(TANDREL_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${TANDREL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TANDREL_QEMU qemu-aarch64-static)
set(TANDREL_QEMU_ROOT ${TANDREL_SYSROOT} CACHE PATH
    "The root in which the emulator looks first for a program's files")
if(TANDREL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TANDREL_QEMU} -L ${TANDREL_QEMU_ROOT})
endif()
