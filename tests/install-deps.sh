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
# register it with the kernel for every arm64 program). The metrics are
# scraped by Debian's node exporter, their alert rules checked by promtool
# (prometheus) and evaluated by a real Prometheus in the fleet test, and the
# example Alertmanager configuration checked by amtool and run in the fleet
# test (prometheus-alertmanager; its service is not started where systemd
# is not PID 1); the packages are compared by diffoscope (diffoscope-minimal),
# published to a signed apt repository (apt-utils, gpg) and built and checked
# as RPMs too (rpm, rpmlint); the reproducible stage builds them a second time
# under faketime (the end-to-end tests move the daemon's clock with a library
# of their own, tests/preload/testClock.cpp).
for pkg in cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev \
  faketime procps mawk util-linux dpkg-dev file binutils groff-base lintian systemd \
  mmdebstrap systemd-container runc podman googletest g++-aarch64-linux-gnu \
  qemu-user-static prometheus prometheus-node-exporter prometheus-alertmanager diffoscope-minimal \
  apt-utils gpg rpm rpmlint; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (install them as root): ${need[*]}" >&2
    exit 1
  fi
  # A machine just booted may be installing packages of its own (its
  # unattended upgrades): wait for apt's locks rather than fail at once.
  # apt-get waits for dpkg's lock when told to; the package lists' lock,
  # which update takes, it never waits for, so update is tried again.
  lock=(-o DPkg::Lock::Timeout=900)
  for ((try = 1; ; try++)); do
    out=$(apt-get "${lock[@]}" update 2>&1) && break
    if ((try < 90)) && grep -q 'Could not get lock' <<<"$out"; then
      echo "apt-get update: the package lists are locked, trying again in 10 s"
      sleep 10
      continue
    fi
    echo "$out"
    exit 1
  done
  echo "$out"
  DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y --no-install-recommends "${need[@]}"
fi
