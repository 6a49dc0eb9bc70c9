#!/usr/bin/env bash
# Checks an RPM package as it is shipped, for any architecture: its fields,
# what it requires, its configuration files, the directories it owns, its
# scripts, that its daemon is static, that its files are those of the Debian
# package DEB of the same architecture, that it says where and when it was
# made as the reproducible build sets it, and rpmlint's verdict.
#
#   rpmCheck.sh RPM DEB SOURCE_DIR
#
# Prints one "ok:" or "FAIL:" line per finding; the exit status is 1 when
# anything failed. packaging.rpm (rpm.sh) runs it on the package it makes,
# the arm64 stage on both of packages.sh's.
set -uo pipefail

if (($# != 3)); then
  echo "usage: $0 RPM DEB SOURCE_DIR" >&2
  exit 2
fi
rpm=$(realpath -e "$1") deb=$(realpath -e "$2") src=$(cd "$3" && pwd) || exit 2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-rpmcheck.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
# Debian's rpm makes its database in ~/.rpmdb at the first query, and
# rpmlint its spelling dictionaries' directory in ~/.config: both go here.
export HOME=$tmp/home
mkdir "$HOME"

qf() { rpm -qp --qf "$1" "$rpm" 2>/dev/null; }
echo "== RPM package ${rpm##*/}"

# ---------------------------------------------------------------------------
# The fields.
# $1: the tag; $2: the value expected.
tag_is() {
  local got
  got=$(qf "%{$1}")
  if [[ $got == "$2" ]]; then
    ok "$1: $got"
  else
    fail "$1: '$got', expected '$2'"
  fi
}
# The release's version and time: packaging/changelog's first entry, read by
# Debian's parser (as build.version reads it), or SOURCE_DATE_EPOCH when set.
version=$(release_version "$src")
release_time=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Timestamp)}
arch=$(qf '%{ARCH}')
tag_is NAME tandrel
tag_is VERSION "$version"
tag_is RELEASE 1
tag_is LICENSE MIT
tag_is SUMMARY "Watchdog that keeps the norvane agent running"
tag_is GROUP "System Environment/Daemons"
tag_is PACKAGER "Tandrel developers <tandrel@example.org>"
tag_is BUILDHOST tandrel.example.org
if [[ ${rpm##*/} == "tandrel-$version-1.$arch.rpm" && $arch =~ ^(x86_64|aarch64)$ ]]; then
  ok "ARCH: $arch, in the file name ${rpm##*/}"
else
  fail "ARCH '$arch', file name ${rpm##*/}: expected tandrel-$version-1.<x86_64|aarch64>.rpm"
fi
for tag in URL VENDOR; do
  value=$(qf "%{$tag}")
  if [[ -n $value && $value != '(none)' ]]; then ok "$tag: $value"; else fail "$tag is not set"; fi
done
description=$(qf '%{DESCRIPTION}')
if grep -q 'norvane-agent-release' <<<"$description" &&
  grep -q '/etc/tandrel/start.sh' <<<"$description" &&
  ! grep -qi 'cpack' <<<"$description"; then
  ok "DESCRIPTION says what the package does and names /etc/tandrel/start.sh"
else
  fail "DESCRIPTION is not the package's own:"
  show <(echo "$description")
fi

# The build time and every file's: the release's, the time every entry of
# the Debian package carries too.
buildtime=$(qf '%{BUILDTIME}')
debtimes=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time |
  awk '{print $4 "T" $5 "Z"}' | sort -u | xargs -r -n1 date +%s -d)
if [[ $buildtime == "$release_time" && $debtimes == "$release_time" ]]; then
  ok "BUILDTIME $(date -u -d "@$buildtime" '+%F %T') UTC, the release's time, that of ${deb##*/}'s files"
else
  fail "BUILDTIME $buildtime, ${deb##*/}'s files ${debtimes//$'\n'/ }: expected the release's time $release_time"
fi
others=$(qf '[%{FILEMTIMES} %{FILENAMES}\n]' | awk -v t="$release_time" '$1 != t')
if [[ -z $others ]]; then
  ok "every file is dated at the release's time"
else
  fail "files dated otherwise than the release's time $release_time:"
  show <(echo "$others")
fi
# The changelog: packaging/changelog's, its newest entry this release's,
# dated on the day of the changelog's first entry (rpm keeps the day alone).
top=$(qf '%{CHANGELOGTEXT}' | head -n 1)
top_day=$(date -u -d "@$(qf '%{CHANGELOGTIME}')" +%F)
release_day=$(date -u -d "@$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Timestamp)" +%F)
if [[ $(qf '%{CHANGELOGNAME}') == *" - $version-1" && $top_day == "$release_day" ]] &&
  grep -qF "${top#- }" "$src/packaging/changelog"; then
  ok "the changelog's newest entry is $version-1's, of $top_day, from packaging/changelog"
else
  fail "the changelog's newest entry is '$(qf '%{CHANGELOGNAME}')' of $top_day, starting '$top':" \
    "expected $version-1 of $release_day"
fi

# ---------------------------------------------------------------------------
# What it requires: what the probe runs, by path where the family's package
# names differ; no shared library.
requires=$(rpm -qp --requires "$rpm" 2>/dev/null)
for need in /usr/bin/ps /usr/bin/bash grep /usr/bin/awk /bin/sh; do
  if grep -qx -- "$need" <<<"$requires"; then
    ok "Requires: $need"
  else
    fail "Requires lacks $need:"
    show <(echo "$requires")
  fi
done
libraries=$(grep -E '\.so|GLIBC' <<<"$requires")
if [[ -z $libraries ]]; then
  ok "Requires names no shared library"
else
  fail "Requires names shared libraries: ${libraries//$'\n'/ }"
fi

# ---------------------------------------------------------------------------
# The configuration files: the two operator's files, %config(noreplace).
configs=$(qf '[%{FILEFLAGS:fflags}|%{FILENAMES}\n]' | awk -F'|' '$1 ~ /c/ {print $1, $2}')
want=$'cn /etc/tandrel/application.properties\ncn /etc/tandrel/start.sh'
if [[ $configs == "$want" ]]; then
  ok "%config(noreplace): /etc/tandrel/application.properties and /etc/tandrel/start.sh, nothing else"
else
  fail "the configuration files and their flags differ (< expected, > packaged):"
  show <(diff <(echo "$want") <(echo "$configs"))
fi

# The directories it owns: its own, none of the system's.
owned=$(qf '[%{FILEMODES:perms} %{FILENAMES}\n]' | awk '$1 ~ /^d/ {print $1, $2}' |
  LC_ALL=C sort)
want=$(
  {
    printf 'drwxr-xr-x %s\n' /etc/tandrel /var/lib/tandrel /var/lib/tandrel/work \
      /var/log/tandrel /usr/share/doc/tandrel /usr/share/tandrel
    (cd "$src/example" && find . -path ./work/log -prune -o -type d \
      -printf 'drwxr-xr-x /usr/share/doc/tandrel/example/%P\n') | sed 's|/$||'
  } | LC_ALL=C sort
)
if [[ $owned == "$want" ]]; then
  ok "it owns its own directories alone, each 0755: ${want//$'\n'/, }"
else
  fail "the directories it owns differ (< expected, > owned):"
  show <(diff <(echo "$want") <(echo "$owned"))
fi

# ---------------------------------------------------------------------------
# The scripts: packaging/rpm/'s, run by /bin/sh, nothing else.
for pair in POSTIN=post PREUN=preun POSTUN=postun; do
  tag=${pair%%=*} file=$src/packaging/rpm/${pair#*=}
  # CPack puts an empty line in front of some.
  body=$(qf "%{$tag}")
  body=${body#$'\n'}
  if [[ $(qf "%{${tag}PROG}") == /bin/sh && $body == "$(cat "$file")" ]] &&
    sh -n <<<"$body"; then
    ok "$tag: packaging/rpm/${pair#*=}, run by /bin/sh, valid sh"
  else
    fail "$tag is not packaging/rpm/${pair#*=} run by /bin/sh, or not valid sh"
  fi
done
others=$(qf '%{PREIN}|%{POSTTRANS}|%{PRETRANS}|%{TRIGGERSCRIPTS}')
if [[ $others == '(none)|(none)|(none)|(none)' ]]; then
  ok "no other script and no trigger"
else
  fail "other scripts or triggers: $others"
fi

# ---------------------------------------------------------------------------
# The files: the Debian package's, the daemon aside (its link may differ),
# with the same modes, link targets and contents.
mkdir "$tmp/rpm" "$tmp/deb"
if ! (cd "$tmp/rpm" && rpm2cpio "$rpm" | cpio -idm --quiet) 2>"$tmp/cpio.err"; then
  fail "rpm2cpio | cpio could not unpack the package:"
  show "$tmp/cpio.err"
fi
if ! dpkg-deb -x "$deb" "$tmp/deb"; then
  fail "dpkg-deb -x could not unpack ${deb##*/}"
fi
listing() {
  (cd "$1" && find . ! -type d \( -type l -printf '%M %P -> %l\n' -o -printf '%M %P ' -exec sh -c '
    case $1 in ./usr/bin/tandrel) echo "(the daemon)" ;; *) sha256sum <"$1" | cut -c1-16 ;; esac' sh {} \; \)) |
    LC_ALL=C sort
}
fromDeb=$(listing "$tmp/deb")
fromRpm=$(listing "$tmp/rpm")
if [[ -n $fromRpm && $fromRpm == "$fromDeb" ]]; then
  ok "its $(wc -l <<<"$fromRpm") files and links are those of ${deb##*/}: paths, modes, targets and contents"
else
  fail "its files differ from ${deb##*/} (< the Debian package, > the RPM package):"
  show <(diff <(echo "$fromDeb") <(echo "$fromRpm"))
fi

# The daemon: static, so that it runs on every release of the family (RHEL
# 8 has glibc 2.28), stripped, and built for the package's architecture.
daemon=$tmp/rpm/usr/bin/tandrel
declare -A machine=([x86_64]="Advanced Micro Devices X86-64" [aarch64]=AArch64)
if [[ $(LC_ALL=C readelf -h "$daemon" 2>/dev/null | sed -n 's/^ *Machine: *//p') == "${machine[$arch]:-?}" ]]; then
  ok "the daemon is an ELF program for $arch"
else
  fail "the daemon is not an ELF program for $arch: $(file -b "$daemon")"
fi
if [[ -f $daemon ]] && ! LC_ALL=C readelf -lW "$daemon" | grep INTERP >/dev/null &&
  ! LC_ALL=C readelf -d "$daemon" | grep NEEDED >/dev/null; then
  ok "the daemon is static: no program interpreter, no shared library"
else
  highest=$(LC_ALL=C readelf -V "$daemon" 2>/dev/null |
    sed -n 's/.*Name: GLIBC_\([0-9][0-9.]*\) .*/\1/p; s/.*Name: GLIBC_ABI_DT_RELR .*/2.36/p' |
    sort -V | tail -n 1)
  fail "the daemon is not static: it needs the C library's version ${highest:-?}, which RHEL 8 (2.28) lacks when above 2.28"
fi
if LC_ALL=C readelf -S "$daemon" 2>/dev/null | grep '\.symtab\|\.debug_' >/dev/null; then
  fail "the daemon is not stripped"
else
  ok "the daemon is stripped"
fi

# ---------------------------------------------------------------------------
# rpmlint: without the package's filters, what it finds; with them
# (packaging/rpm/tandrel.rpmlintrc, each filter with its reason), nothing.
echo "== rpmlint"
if command -v rpmlint >/dev/null; then
  rpmlint "$rpm" >"$tmp/rpmlint.raw" 2>&1
  echo "rpmlint without packaging/rpm/tandrel.rpmlintrc:"
  grep -E ': [EW]: |packages and' "$tmp/rpmlint.raw" | show /dev/stdin
  rpmlint -r "$src/packaging/rpm/tandrel.rpmlintrc" "$rpm" >"$tmp/rpmlint.out" 2>&1
  status=$?
  summary=$(grep 'packages and' "$tmp/rpmlint.out")
  if ((status == 0)) && [[ $summary == *' 0 errors, 0 warnings,'* ]] &&
    ! grep -qE ': [EW]: ' "$tmp/rpmlint.out"; then
    ok "rpmlint -r packaging/rpm/tandrel.rpmlintrc:${summary%%; has taken*}"
  else
    fail "rpmlint -r packaging/rpm/tandrel.rpmlintrc (status $status):"
    show "$tmp/rpmlint.out"
  fi
else
  fail "rpmlint not found (tests/install-deps.sh installs it)"
fi

exit $((failures > 0))
