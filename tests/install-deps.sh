#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail

need=()
# lintian and systemd (systemd-analyze) are for packaging.check. The system
# stage (tests/system/) makes a Debian root with mmdebstrap, boots it with
# systemd-nspawn (systemd-container) and runs the image under podman with
# runc, named here since podman may bring crun alone, and Debian's crun
# refuses a mixed control group layout. Without recommends, as every package
# here: systemd-container's would bring libnss-mymachines, which edits
# /etc/nsswitch.conf. The arm64 stage builds with Debian's cross compiler,
# GoogleTest from its sources (googletest), and runs what it built under the
# static user-mode emulator (qemu-user-static, whose recommends would
# register it with the kernel for every arm64 program).
for pkg in cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev \
  faketime procps mawk util-linux dpkg-dev file binutils groff-base lintian systemd \
  mmdebstrap systemd-container runc podman googletest g++-aarch64-linux-gnu \
  qemu-user-static; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (install them as root): ${need[*]}" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi
