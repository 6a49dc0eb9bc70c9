#!/usr/bin/env bash
# Makes the root in which qemu-user looks first for the files of the arm64
# programs it runs (its -L directory) for the arm64 stage of
# tests/run-all.sh:
#
#   emulatorRoot.sh DIR
#     DIR/lib -> /usr/aarch64-linux-gnu/lib   the cross C library: the
#                                             loader and libc.so.6
#     DIR/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
#                                             libfaketime built for arm64
#
# The end-to-end cases that fake the daemon's clock preload libfaketime by the
# path Debian gives it on this host (tests/support/daemon.h, kFakeTimeLib).
# The emulated daemon opens that path in DIR first and gets the arm64 build;
# the programs it starts (bash, ps, awk) are the host's own, and get the
# host's build from the same path.
#
# libfaketime for arm64, of the host's libfaketime version, comes from the
# Debian archive apt uses, without adding an architecture to the host's dpkg:
# apt reads arm64's package lists into a directory of its own. The package
# is kept in /var/cache/tandrel-tests, so a later run needs no archive.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 DIR" >&2
  exit 2
fi
root=$1
cross=/usr/aarch64-linux-gnu/lib
faketime=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
cache=/var/cache/tandrel-tests

if [[ ! -e $cross/ld-linux-aarch64.so.1 ]]; then
  echo "arm64: no arm64 C library in $cross (package libc6-arm64-cross, brought by g++-aarch64-linux-gnu)" >&2
  exit 1
fi
version=$(dpkg-query -W -f '${Version}' libfaketime 2>/dev/null) || {
  echo "arm64: libfaketime is not installed on the host (package libfaketime)" >&2
  exit 1
}
deb=$cache/libfaketime_${version//:/%3a}_arm64.deb

if [[ ! -s $deb ]]; then
  mkdir -p "$cache"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-arm64-apt.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial"
  apt=(apt-get -q -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache"
    -o APT::Architectures::=arm64 -o APT::Architecture=arm64
    -o APT::Sandbox::User=root)
  if ! "${apt[@]}" update >"$tmp/log" 2>&1 ||
    ! (cd "$tmp" && "${apt[@]}" download "libfaketime:arm64=$version") >>"$tmp/log" 2>&1; then
    cat "$tmp/log" >&2
    echo "arm64: libfaketime $version for arm64 could not be had from the Debian archive (above: what apt said)" >&2
    exit 1
  fi
  mv "$tmp"/libfaketime_*_arm64.deb "$deb"
fi

rm -rf "$root"
mkdir -p "$root/unpacked" "$root$(dirname "$faketime")"
ln -s "$cross" "$root/lib"
dpkg-deb -x "$deb" "$root/unpacked"
cp "$root/unpacked/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1" "$root$faketime"
rm -rf "$root/unpacked"
echo "arm64: emulator root $root (libfaketime $version for arm64 from $deb)"
