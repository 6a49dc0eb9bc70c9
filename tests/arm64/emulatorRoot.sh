#!/usr/bin/env bash
# Makes the root in which qemu-user looks first for the files of the arm64
# programs it runs (its -L directory) for the arm64 stage of
# tests/run-all.sh:
#
#   emulatorRoot.sh DIR
#     DIR/lib -> /usr/aarch64-linux-gnu/lib   the cross C library: the
#                                             loader and libc.so.6
#
# The test clock's library needs no place here: the end-to-end cases preload
# it by a path with $LIB in it (tests/support/testClock.h), which the arm64
# loader and the host's give different directories for, and the arm64 build
# makes a copy for each (tests/CMakeLists.txt).
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 DIR" >&2
  exit 2
fi
root=$1
cross=/usr/aarch64-linux-gnu/lib

if [[ ! -e $cross/ld-linux-aarch64.so.1 ]]; then
  echo "arm64: no arm64 C library in $cross (package libc6-arm64-cross, brought by g++-aarch64-linux-gnu)" >&2
  exit 1
fi

rm -rf "$root"
mkdir -p "$root"
ln -s "$cross" "$root/lib"
echo "arm64: emulator root $root"
