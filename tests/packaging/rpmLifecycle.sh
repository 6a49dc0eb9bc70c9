#!/usr/bin/env bash
# The RPM package's life under rpm, in scratch roots (see lib.sh), with
# `rpm --root`: install, the operator's edit of start.sh, upgrade to a newer
# package whose start.sh changed, and erase; with systemd running and not,
# under the family's default preset policy ("disable *") and under one that
# enables the unit. Runs as root inside private mount and PID namespaces:
#
#   unshare --mount --pid --fork --mount-proc --propagation private \
#     bash rpmLifecycle.sh RPM NEWER_RPM TMPDIR
#
# NEWER_RPM is the same package with a higher release and a line added to
# start.sh (buildRpm.sh). rpm runs the scripts chrooted into the root, with
# its own PATH, on which /usr/sbin comes before /usr/bin: a systemctl there
# records its calls, and does the work of preset and disable for real on the
# root's files (in a chroot, systemctl works on the unit files and talks to
# no manager). systemd counts as running when the root has
# /run/systemd/system. --nodeps: the commands the package requires come with
# dpkg's packages, which rpm's database does not know.
set -uo pipefail

if (($# != 3)); then
  echo "usage: $0 RPM NEWER_RPM TMPDIR" >&2
  exit 2
fi
rpm=$1
newer=$2
tmp=$3
source "$(dirname "$0")/lib.sh"

unit=tandrel.service
wants=/etc/systemd/system/multi-user.target.wants/$unit
version=$(rpm -qp --qf '%{VERSION}-%{RELEASE}' "$rpm")
new_version=$(rpm -qp --qf '%{VERSION}-%{RELEASE}' "$newer")
mkdir -p "$tmp/newer"
(cd "$tmp/newer" && rpm2cpio "$newer" | cpio -idm --quiet ./etc/tandrel/start.sh)

# A scratch root named $1 under $tmp; $2 says whether systemd is running
# there (yes/no), $3 is its preset policy: "disable *" (RHEL's and SUSE's
# default) or "enable tandrel.service".
R=
new_root() {
  make_scratch_root "$tmp/$1" || return 1
  R=$tmp/$1/root
  mountpoint -q "$R" || return 1
  cat >"$R/usr/sbin/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>/tmp/calls
case " $* " in
*" preset "* | *" disable "*) exec /usr/bin/systemctl "$@" ;;
esac
EOF
  chmod +x "$R/usr/sbin/systemctl"
  mkdir -p "$R/etc/systemd/system-preset"
  echo "$3" >"$R/etc/systemd/system-preset/00-tandrel-test.preset"
  if [[ $2 == yes ]]; then mkdir -p "$R/run/systemd/system"; fi
  : >"$R/tmp/calls"
}

# rpm on the root, with its database in the root's /var/lib/rpm.
rpm_root() {
  rpm --root="$R" --dbpath=/var/lib/rpm "$@" </dev/null >"$tmp/rpm.out" 2>&1
}
# Checks that rpm action $1 (the remaining arguments) succeeds.
run_rpm() {
  local what=$1
  shift
  if rpm_root --nodeps "$@"; then
    ok "$what: rpm $* $(grep -v 'Alien\|what you are doing' "$tmp/rpm.out" | tr '\n' ' ')"
  else
    fail "$what: rpm $* failed:"
    show "$tmp/rpm.out"
  fi
}
installed_is() {
  local what=$1 want=$2 got
  got=$(rpm --root="$R" --dbpath=/var/lib/rpm -q --qf '%{VERSION}-%{RELEASE}' tandrel 2>&1)
  if [[ $got == "$want" ]]; then
    ok "$what: rpm -q: tandrel ${want:-not installed}"
  elif [[ -z $want && $got == *'is not installed'* ]]; then
    ok "$what: rpm -q: tandrel is not installed"
  else
    fail "$what: rpm -q: '$got', expected '${want:-not installed}'"
  fi
}

# Checks that the root's file $2 holds what file $3 holds.
same_as() {
  local what=$1 path=$2 expected=$3
  if cmp -s "$expected" "$R$path"; then
    ok "$what: $path is $4"
  else
    fail "$what: $path is not $4"
  fi
}
# The files the steps left in root $1's changes, less rpm's database and the
# test's own, against $3 (root_leftovers_are); $2 names the step.
leftovers_are() {
  root_leftovers_are "$tmp/$1" "$2" "$3" './var/lib/rpm/*' ./usr/sbin/systemctl \
    ./etc/systemd/system-preset/00-tandrel-test.preset
}

operator_start='#!/bin/sh
# the operator'"'"'s start
exit 0'

# ---------------------------------------------------------------------------
echo "== install, edit start.sh, upgrade, erase (systemd running, presets: disable *)"
if ! new_root main yes 'disable *'; then
  fail "could not make a scratch root"
  exit 1
fi
run_rpm "install" -i "$rpm"
installed_is "install" "$version"
calls_are "install" $'systemctl --no-reload preset tandrel.service\nsystemctl daemon-reload'
present no "install: the presets leave the unit disabled" "$wants"
configs=$(rpm --root="$R" --dbpath=/var/lib/rpm -q --configfiles tandrel | LC_ALL=C sort)
if [[ $configs == $'/etc/tandrel/application.properties\n/etc/tandrel/start.sh' ]]; then
  ok "install: rpm -q --configfiles: /etc/tandrel/application.properties, /etc/tandrel/start.sh"
else
  fail "install: rpm -q --configfiles: ${configs//$'\n'/ }"
fi
if rpm_root -V --nodeps tandrel && [[ ! -s $tmp/rpm.out ]]; then
  ok "install: rpm -V finds every file as packaged"
else
  fail "install: rpm -V:"
  show "$tmp/rpm.out"
fi
workdir=$(sed -n 's/^WorkingDirectory=//p' "$R/usr/lib/systemd/system/$unit")
for pair in config=/etc/tandrel log=/var/log/tandrel ../start.sh=/etc/tandrel/start.sh; do
  got=$(chroot "$R" sh -c "cd '$workdir' && readlink -e '${pair%%=*}'")
  if [[ $got == "${pair#*=}" ]]; then
    ok "in WorkingDirectory=$workdir, ${pair%%=*} resolves to ${pair#*=}"
  else
    fail "in WorkingDirectory=$workdir, ${pair%%=*} resolves to '$got', expected ${pair#*=}"
  fi
done

# The operator edits start.sh and enables the unit; the daemon has logged.
echo "$operator_start" >"$R/etc/tandrel/start.sh"
cp "$R/etc/tandrel/start.sh" "$tmp/edited.sh"
mkdir -p "$R${wants%/*}"
ln -s "/usr/lib/systemd/system/$unit" "$R$wants"
echo "day" >"$R/var/log/tandrel/2026-12-16.log"
plant_metrics_files

run_rpm "upgrade" -U "$newer"
installed_is "upgrade" "$new_version"
# The new package's post, then the old one's preun (nothing on an upgrade)
# and postun.
calls_are "upgrade" $'systemctl daemon-reload\nsystemctl daemon-reload\nsystemctl try-restart tandrel.service'
same_as "upgrade" /etc/tandrel/start.sh "$tmp/edited.sh" "the operator's, kept"
same_as "upgrade" /etc/tandrel/start.sh.rpmnew "$tmp/newer/etc/tandrel/start.sh" \
  "the newer release's start.sh, beside it"
present yes "upgrade: the unit stays enabled" "$wants"
present yes "upgrade: the metrics file stays" "$metrics_dir/tandrel.prom"

run_rpm "erase" -e tandrel
installed_is "erase" ""
calls_are "erase" $'systemctl --no-reload disable --now tandrel.service\nsystemctl daemon-reload'
present no "erase: the unit is disabled" "$wants"
same_as "erase" /etc/tandrel/start.sh.rpmsave "$tmp/edited.sh" "the operator's start.sh, saved"
metrics_files_removed "erase"
leftovers_are main "erase" \
  $'etc/tandrel/application.properties.rpmsave\netc/tandrel/start.sh.rpmnew\netc/tandrel/start.sh.rpmsave\nvar/lib/prometheus/node-exporter/other.prom\nvar/log/tandrel/2026-12-16.log'

# ---------------------------------------------------------------------------
echo "== install, upgrade without edits, erase (systemd running, presets: enable tandrel.service)"
if new_root enabling yes 'enable tandrel.service'; then
  run_rpm "install" -i "$rpm"
  calls_are "install" $'systemctl --no-reload preset tandrel.service\nsystemctl daemon-reload'
  present yes "install: the preset enables the unit, and nothing starts it" "$wants"
  run_rpm "upgrade" -U "$newer"
  same_as "upgrade" /etc/tandrel/start.sh "$tmp/newer/etc/tandrel/start.sh" \
    "the newer release's, as the operator left it unedited"
  present no "upgrade" /etc/tandrel/start.sh.rpmnew
  run_rpm "erase" -e tandrel
  present no "erase: the unit is disabled" "$wants"
  leftovers_are enabling "install, upgrade and erase" ""
else
  fail "could not make a scratch root"
fi

# ---------------------------------------------------------------------------
echo "== install, upgrade, erase (systemd not running)"
if new_root plain no 'disable *'; then
  run_rpm "install" -i "$rpm"
  calls_are "install" "systemctl --no-reload preset tandrel.service"
  run_rpm "upgrade" -U "$newer"
  calls_are "upgrade" ""
  mkdir -p "$R${wants%/*}"
  ln -s "/usr/lib/systemd/system/$unit" "$R$wants"
  run_rpm "erase" -e tandrel
  calls_are "erase" "systemctl --no-reload disable tandrel.service"
  present no "erase: the unit is disabled" "$wants"
  leftovers_are plain "install, upgrade and erase" ""
else
  fail "could not make a scratch root"
fi

exit $((failures > 0))
