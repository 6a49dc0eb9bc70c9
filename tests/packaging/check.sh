#!/usr/bin/env bash
# Checks what an operator gets: the Debian package, its fields and lintian's
# verdict, its life under dpkg in scratch roots (lifecycle.sh), the layout
# that the package and `cmake --install` produce, a run of each installed
# binary from its working directory up to an orderly stop on SIGTERM, the
# manual page, the systemd unit, and that the documents tell one story.
#
# The installed daemon's run until its first check (firstCheck.sh) takes
# about 90 s; it runs in the background from the start, and its findings are
# added at the end.
#
#   check.sh BUILD_DIR SOURCE_DIR
#
# Every part runs even when an earlier one fails; the exit status is 1 when
# anything failed. Runs as root (the scratch roots need mount namespaces).
set -uo pipefail

if (($# != 2)); then
  echo "usage: $0 BUILD_DIR SOURCE_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
src=$(cd "$2" && pwd) || exit 2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-packaging.XXXXXX") || exit 2
daemon_pid=
first_check_pid=
cleanup() {
  local pid
  for pid in "$daemon_pid" "$first_check_pid"; do
    [[ -n $pid ]] || continue
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

if ! bash "$here/buildDeb.sh" "$build" "$tmp/deb"; then
  fail "the package could not be built"
  exit 1
fi
deb=$(find_deb "$tmp/deb")

bash "$here/firstCheck.sh" "$src" "$tmp/deb" >"$tmp/firstCheck.out" 2>&1 &
first_check_pid=$!

# ---------------------------------------------------------------------------
# The layout of an installed tree. Paths are named as the installed files
# name them at run time: $2 is the prefix (/usr for the package) and $3 the
# root of /etc and /var (empty for the package). $1 is the directory on disk
# that stands for / (the unpacked package), or empty for a real prefix.
check_layout() {
  local top=$1 usr=$2 sys=$3 what=$4
  local doc=$usr/share/doc/tandrel

  # Every file and link, and nothing else.
  local want got
  want=$(
    {
      echo "$usr/bin/tandrel"
      echo "$usr/share/man/man8/tandrel.8.gz"
      echo "$usr/lib/systemd/system/tandrel.service"
      printf "$doc/%s\n" README.md.gz copyright changelog.gz
      printf "$usr/share/tandrel/%s\n" tandrel-alerts.yml tandrel-alertmanager.yml
      (cd "$src/example" && find . -path ./work/log -prune -o ! -type d -printf "$doc/example/%P\n")
      printf "$sys/etc/tandrel/%s\n" application.properties start.sh
      echo "$sys/var/lib/tandrel/start.sh -> $sys/etc/tandrel/start.sh"
      echo "$sys/var/lib/tandrel/work/config -> $sys/etc/tandrel"
      echo "$sys/var/lib/tandrel/work/log -> ../../../log/tandrel"
    } | LC_ALL=C sort
  )
  local scan=$top
  [[ -z $top ]] && scan=$usr
  got=$(find "$scan" ! -type d \( -type l -printf "%p -> %l\n" -o -print \) |
    sed "s|^$top||" | LC_ALL=C sort)
  if [[ $want == "$got" ]]; then
    ok "$what: the files and links installed are the expected ones"
  else
    fail "$what: the files installed differ from the expected ones (< expected, > installed):"
    show <(diff <(echo "$want") <(echo "$got"))
  fi
  if [[ -d $top$sys/var/log/tandrel && ! -L $top$sys/var/log/tandrel ]]; then
    ok "$what: $sys/var/log/tandrel is a directory"
  else
    fail "$what: $sys/var/log/tandrel is not a directory"
  fi

  # Each file's content.
  same() {
    local path=$1 expected=$2
    if cmp -s "$expected" "$top$path"; then
      ok "$what: $path is ${expected#"$src"/}"
    else
      fail "$what: $path differs from ${expected#"$src"/}"
    fi
  }
  [[ -x $top$usr/bin/tandrel ]] || fail "$what: $usr/bin/tandrel is not executable"
  same "$doc/copyright" "$src/packaging/copyright"
  same "$usr/share/tandrel/tandrel-alerts.yml" "$src/packaging/tandrel-alerts.yml"
  same "$usr/share/tandrel/tandrel-alertmanager.yml" \
    "$src/packaging/tandrel-alertmanager.yml"
  same "$sys/etc/tandrel/application.properties" \
    "$src/packaging/etc/tandrel/application.properties"
  same "$sys/etc/tandrel/start.sh" "$src/packaging/etc/tandrel/start.sh"
  [[ -x $top$sys/etc/tandrel/start.sh ]] ||
    fail "$what: $sys/etc/tandrel/start.sh is not executable"
  local gz
  # The manual page is the build's, the title line filled in (build.version
  # checks it against the changelog).
  for gz in "share/man/man8/tandrel.8.gz=$build/tandrel.8" \
    "share/doc/tandrel/changelog.gz=$src/packaging/changelog" \
    "share/doc/tandrel/README.md.gz=$src/README.md"; do
    local name=${gz#*=}
    name=${name#"$src"/}
    name=${name/#"$build"/BUILD_DIR}
    if gzip -dc "$top$usr/${gz%%=*}" 2>/dev/null | cmp -s - "${gz#*=}"; then
      ok "$what: $usr/${gz%%=*} is $name, gzipped"
    else
      fail "$what: $usr/${gz%%=*} is not $name, gzipped"
    fi
  done
  local f bad=0
  while IFS= read -r f; do
    if ! cmp -s "$src/example/$f" "$top$doc/example/$f" ||
      [[ -x $src/example/$f && ! -x $top$doc/example/$f ]]; then
      fail "$what: example/$f differs from the source, or lost its execute bit"
      bad=1
    fi
  done < <(cd "$src/example" && find . -path ./work/log -prune -o -type f -printf '%P\n')
  ((bad)) || ok "$what: $doc/example/ is example/ without work/log"

  # The unit is the shipped one, naming the installed binary and working
  # directory.
  local unit=$top$usr/lib/systemd/system/tandrel.service
  if diff <(sed -e "s|^ExecStart=/usr/bin/|ExecStart=$usr/bin/|" \
    -e "s|^WorkingDirectory=/var/|WorkingDirectory=$sys/var/|" \
    "$src/packaging/tandrel.service") "$unit" >"$tmp/unit.diff"; then
    ok "$what: the unit runs $usr/bin/tandrel in $sys/var/lib/tandrel/work"
  else
    fail "$what: the installed unit differs from packaging/tandrel.service:"
    show "$tmp/unit.diff"
  fi
}

# ---------------------------------------------------------------------------
# 1. The package's fields, control files and contents.
echo "== Debian package ${deb##*/}"
field() { dpkg-deb -f "$deb" "$1"; }
# $1: field name; $2: the value expected, or empty for any value at all.
field_is() {
  local value
  value=$(field "$1")
  if [[ -n $value && (-z $2 || $value == "$2") ]]; then
    ok "$1: ${value%%$'\n'*}"
  else
    fail "$1: '$value', expected '${2:-any value}'"
  fi
}
field_is Package tandrel
field_is Version "$(release_version "$src")"
field_is Architecture "$(dpkg --print-architecture)"
field_is Maintainer ''
field_is Section admin
field_is Description ''
# The node exporter reads the metrics file; the alerting rules are for it.
field_is Suggests prometheus-node-exporter

# Installed-Size: the unpacked tree as dpkg-gencontrol counts it, each file
# and link by its own size in KiB rounded up, each directory (the top one
# too) as 1 KiB.
unpacked=$tmp/unpacked
if dpkg-deb -x "$deb" "$unpacked"; then
  counted=$(
    find "$unpacked" -type d -printf 'd\n' -o -type l -printf 'l %l\n' -o -printf 'f %s\n' |
    awk '$1 == "d" { kib += 1; next }
         $1 == "l" { kib += int((length(substr($0, 3)) + 1023) / 1024); next }
         { kib += int(($2 + 1023) / 1024) }
         END { print kib }')
  field_is Installed-Size "${counted:-(none counted)}"
else
  fail "the package could not be unpacked to count its size"
fi
rm -rf "$unpacked"

# Depends: one item per comma. ps is what the probe needs beyond the
# essential set; essential packages are never listed without a version; no
# package is named twice.
mapfile -t depends < <(field Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//')
twice=$(printf '%s\n' "${depends[@]}" | tr '|' '\n' | awk '{print $1}' | sort | uniq -d)
if [[ -z $twice ]]; then
  ok "Depends names each package once: $(field Depends)"
else
  fail "Depends names ${twice//$'\n'/, } more than once: $(field Depends)"
fi
if printf '%s\n' "${depends[@]}" | grep -qx procps; then
  ok "Depends holds procps"
else
  fail "Depends lacks procps: $(field Depends)"
fi
essential=$(printf '%s\n' "${depends[@]}" | tr '|' '\n' | sed 's/^ *//' |
  grep -x -E 'bash|grep|dash|sed|coreutils|bsdutils|mawk|awk|init-system-helpers')
if [[ -z $essential ]]; then
  ok "Depends lists no essential package without a version"
else
  fail "Depends lists essential packages: ${essential//$'\n'/ }"
fi
if ! LC_ALL=C readelf -d "$build/tandrel" 2>/dev/null | grep -q '(NEEDED)'; then
  ok "the daemon is linked statically: no library dependencies needed"
else
  # The C library versions the binary asks for, GLIBC_ABI_DT_RELR standing
  # for 2.36, whose loader first applies packed relative relocations; the
  # highest of them must be what Depends asks of libc6 at least.
  needed=$(LC_ALL=C readelf -V "$build/tandrel" |
    sed -n 's/.*Name: GLIBC_\([0-9][0-9.]*\) .*/\1/p; s/.*Name: GLIBC_ABI_DT_RELR .*/2.36/p' |
    sort -V | tail -n 1)
  promised=$(printf '%s\n' "${depends[@]}" |
    sed -n 's/^libc6 (>= \([0-9.]*\))$/\1/p' | sort -V | tail -n 1)
  if [[ -z $promised ]]; then
    fail "the daemon links shared libraries, but Depends lacks libc6: $(field Depends)"
  elif [[ -n $needed ]] && dpkg --compare-versions "$promised" ge "$needed"; then
    ok "Depends holds libc6 (>= $promised), which covers the binary's GLIBC_$needed"
  else
    fail "the binary needs the C library's version ${needed:-?}, but Depends" \
      "asks libc6 for $promised only: $(field Depends)"
  fi
fi

ctrl=$tmp/control
if dpkg-deb -e "$deb" "$ctrl"; then
  for script in postinst prerm postrm; do
    if [[ -x $ctrl/$script ]] && cmp -s "$ctrl/$script" "$src/packaging/$script" &&
      sh -n "$ctrl/$script"; then
      ok "maintainer script $script: packaging/$script, executable, valid sh"
    else
      fail "maintainer script $script missing, not executable, not valid sh," \
        "or not packaging/$script"
    fi
  done
  if cmp -s "$ctrl/conffiles" "$src/packaging/conffiles"; then
    ok "conffiles: $(tr '\n' ' ' <"$ctrl/conffiles")"
  else
    fail "the control file conffiles is not packaging/conffiles"
  fi
else
  fail "dpkg-deb -e could not unpack the control archive"
fi

debroot=$tmp/debroot
if dpkg-deb -x "$deb" "$debroot"; then
  check_layout "$debroot" /usr "" "package"
else
  fail "dpkg-deb -x could not unpack the package"
fi

# ---------------------------------------------------------------------------
# 2. lintian, pedantic: no error and no warning.
echo "== lintian --pedantic"
if command -v lintian >/dev/null; then
  lintian --pedantic --display-info --display-experimental \
    --tag-display-limit 0 "$deb" >"$tmp/lintian.out" 2>"$tmp/lintian.err"
  lintian_status=$?
  show "$tmp/lintian.out"
  if grep -q '^[EW]: ' "$tmp/lintian.out"; then
    fail "lintian reports errors or warnings (above)"
  elif grep -q -e ' hardening-' -e ' binary-has-unneeded-section' "$tmp/lintian.out"; then
    fail "lintian finds the binary not hardened, or with an unneeded section (above)"
  elif ((lintian_status != 0)) || grep -v 'running with root privileges' \
    "$tmp/lintian.err" | grep -q .; then
    fail "lintian failed (status $lintian_status):"
    show "$tmp/lintian.err"
  else
    ok "lintian --pedantic: no error, no warning, no hardening-* tag, no unneeded section"
  fi
else
  fail "lintian not found (tests/install-deps.sh installs it)"
fi

# ---------------------------------------------------------------------------
# 3. The package under dpkg, in scratch roots.
echo "== the package under dpkg"
if (($(id -u) != 0)); then
  fail "the scratch roots need root (mount namespaces, overlayfs, chroot)"
else
  mkdir -p "$tmp/lifecycle"
  unshare --mount --pid --fork --mount-proc --propagation private \
    bash "$here/lifecycle.sh" "$deb" "$tmp/lifecycle" "$src" >"$tmp/lifecycle.out" 2>&1
  count_part lifecycle.sh "$tmp/lifecycle.out" $?
fi

# ---------------------------------------------------------------------------
# 4. cmake --install into a temporary prefix: etc and var below it.
echo "== cmake --install"
prefix=$tmp/prefix
if cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  ok "cmake --install --prefix succeeded"
  check_layout "" "$prefix" "$prefix" "cmake --install"
else
  fail "cmake --install failed:"
  show "$tmp/install.log"
fi

# ---------------------------------------------------------------------------
# 5. Each installed binary runs from a working directory and stops in order
# on SIGTERM. A fake ps, first on PATH, shows the agent running, so no check
# would ever run the start command.
fakebin=$tmp/fakebin
mkdir -p "$fakebin"
cat >"$fakebin/ps" <<'EOF'
#!/bin/sh
echo 'root      4242     1  0 10:00 ?        00:00:00 /opt/norvane/norvane-agent-release'
EOF
chmod +x "$fakebin/ps"

daemon_gone() {
  [[ ! -e /proc/$daemon_pid ]] ||
    grep -q '^State:[[:space:]]*Z' "/proc/$daemon_pid/status" 2>/dev/null
}
banner_logged() {
  grep -q 'Tandrel started successfully' "$1" 2>/dev/null || daemon_gone
}
# SIGTERM is taken over once it is blocked for the signal queue or caught.
# A daemon that has ended stops the wait as well.
sigterm_taken() {
  daemon_gone && return 0
  local blk cgt
  blk=$(awk '$1 == "SigBlk:" {print $2}' "/proc/$daemon_pid/status" 2>/dev/null)
  cgt=$(awk '$1 == "SigCgt:" {print $2}' "/proc/$daemon_pid/status" 2>/dev/null)
  [[ -n $blk && -n $cgt ]] || return 1
  (((16#$blk | 16#$cgt) & (1 << (15 - 1))))
}

# $1: the binary; $2: its working directory; $3: where its day's file goes.
smoke() {
  local bin=$1 work=$2 logdir=$3 what=$4
  local dir=$tmp/smoke-${what// /-}
  mkdir -p "$dir"

  (cd "$work" && PATH="$fakebin:$PATH" exec "$bin" >"$dir/out" 2>"$dir/err") &
  daemon_pid=$!
  local signalled=0
  if ! wait_for 60 banner_logged "$dir/out"; then
    fail "$what: no start-up banner within 60 s"
  elif ! wait_for 60 sigterm_taken; then
    fail "$what: SIGTERM neither blocked nor caught within 60 s of the banner"
  fi
  if ! daemon_gone; then
    kill -TERM "$daemon_pid"
    signalled=1
    if ! wait_for 60 daemon_gone; then
      fail "$what: still running 60 s after SIGTERM; killing it"
      kill -KILL "$daemon_pid"
    fi
  fi
  wait "$daemon_pid"
  local status=$?
  daemon_pid=
  if ((!signalled)); then
    fail "$what: the daemon ended by itself, with status $status, before SIGTERM"
  elif ((status == 0)); then
    ok "$what: exit status 0 after SIGTERM"
  else
    fail "$what: exit status $status after SIGTERM, expected 0"
  fi

  local -a msgs
  read_entries "$dir/out" msgs
  local banner="Tandrel started successfully. v$(release_version "$src") . "
  if ((${#msgs[@]} == 4)) &&
    [[ ${msgs[0]} == 'Agent startPath---------sh ../start.sh' &&
      ${msgs[1]:0:${#banner}} == "$banner" && ${#msgs[1]} -gt ${#banner} &&
      ${msgs[2]} == '收到退出信号，正在停止定时任务...' &&
      ${msgs[3]} == 'Tandrel 已安全退出。' ]]; then
    ok "$what: start-up lines, then the stop and 'Tandrel 已安全退出。'"
  else
    fail "$what: standard output is not the start command line, the banner," \
      "the stop line and the exit line:"
    show "$dir/out"
  fi
  if [[ -s $dir/err ]]; then
    fail "$what: standard error is not empty:"
    show "$dir/err"
  fi

  # The day's file, in the log directory the working directory's log leads
  # to, holds the same bytes as standard output.
  local logs=("$logdir"/*.log)
  if [[ ! -f ${logs[0]} ]]; then
    fail "$what: no day's file in $logdir"
  elif ! cat "${logs[@]}" | cmp -s - "$dir/out"; then
    fail "$what: $logdir differs from standard output:" "${logs[@]##*/}"
  else
    local name=${logs[0]##*/} day
    day=${name%.log}
    if [[ $name =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\.log$ ]] &&
      grep -q "^\[norvane-agent-daemon\]${day//-//} " "$dir/out"; then
      ok "$what: ${logdir#"$tmp"/}/$name holds the same bytes as standard output"
    else
      fail "$what: $logdir/$name is not named after the day of its lines"
    fi
  fi
}

echo "== installed binaries: start-up and SIGTERM"
if [[ -x $prefix/bin/tandrel ]]; then
  # The installed working directory, as an operator runs it by hand: config
  # and log lead to <prefix>/etc/tandrel and <prefix>/var/log/tandrel.
  smoke "$prefix/bin/tandrel" "$prefix/var/lib/tandrel/work" \
    "$prefix/var/log/tandrel" "cmake --install"
else
  fail "no binary from cmake --install to run"
fi
if [[ -x $debroot/usr/bin/tandrel ]]; then
  # The package's example, copied out as an operator would try it.
  cp -r "$debroot/usr/share/doc/tandrel/example" "$tmp/example"
  smoke "$debroot/usr/bin/tandrel" "$tmp/example/work" "$tmp/example/work/log" \
    "package"
else
  fail "no binary from the package to run"
fi

# ---------------------------------------------------------------------------
# 6. The manual page.
echo "== manual page"
if command -v groff >/dev/null; then
  if groff -man -ww -z "$src/doc/tandrel.8" >"$tmp/groff.err" 2>&1 &&
    [[ ! -s $tmp/groff.err ]]; then
    ok "groff -man -ww -z doc/tandrel.8: no warnings"
  else
    fail "groff -man -ww -z doc/tandrel.8 warns:"
    show "$tmp/groff.err"
  fi
else
  skip "groff not found: the manual page was not rendered (install groff-base)"
fi
if command -v man >/dev/null && [[ -f $prefix/share/man/man8/tandrel.8.gz ]]; then
  if LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$prefix/share/man/man8/tandrel.8.gz" \
    >"$tmp/man.out" 2>"$tmp/man.err" && [[ ! -s $tmp/man.err ]] &&
    grep -q 'tandrel - keep the norvane agent running' "$tmp/man.out"; then
    ok "man -l reads the installed page"
  else
    fail "man -l cannot read the installed page:"
    show "$tmp/man.err"
  fi
else
  skip "man not found, or no installed page: man -l not tried"
fi

# ---------------------------------------------------------------------------
# 7. The unit. The copy from cmake --install names the binary in the
# temporary prefix, so its ExecStart exists here; MANPATH lets the check of
# Documentation=man:tandrel(8) find the installed page. (lifecycle.sh
# verifies the package's copy inside a scratch root.)
echo "== systemd unit"
unit=$prefix/lib/systemd/system/tandrel.service
if [[ -f $unit ]]; then
  verify_unit "the unit from cmake --install" "$prefix/share/man" "$unit"
else
  fail "no installed unit to verify"
fi

# ---------------------------------------------------------------------------
# 8. One story: the unit, the manual page and the README agree on the
# service policy, and on the file the operator edits.
echo "== documents"
for setting in Type=notify WatchdogSec=3min WorkingDirectory=/var/lib/tandrel/work \
  KillMode=process TimeoutStopSec=5min Restart=always RestartSec=10s \
  RestartPreventExitStatus=1; do
  if ! grep -qx "$setting" "$src/packaging/tandrel.service"; then
    fail "the unit lacks $setting"
    continue
  fi
  missing=
  grep -qF -- "${setting//-/\\-}" "$src/doc/tandrel.8" || missing+=" doc/tandrel.8"
  grep -qF -- "$setting" "$src/README.md" || missing+=" README.md"
  if [[ -z $missing ]]; then
    ok "the unit, the manual page and the README name $setting"
  else
    fail "$setting is not named in:$missing"
  fi
done
for doc in README.md doc/tandrel.8 packaging/tandrel.service; do
  text=$(sed 's/\\-/-/g' "$src/$doc")
  if [[ $text == */etc/tandrel/start.sh* ]]; then
    ok "$doc names /etc/tandrel/start.sh as the file to edit"
  else
    fail "$doc does not name /etc/tandrel/start.sh"
  fi
  if [[ $text == *"cp -r /usr/share/doc/tandrel/example"* ]]; then
    fail "$doc still sets up from the example in /usr/share/doc"
  fi
done

# What the daemon logs while the shipped start.sh is in place, and the
# upgrade that keeps an edited one: both in the README and the manual page.
for text in "exit status 78" "--force-confold"; do
  missing=
  # grep reads to the end (no -q): were it to stop at the first match, sed
  # could still be writing, and die of SIGPIPE, which pipefail counts.
  sed 's/\\-/-/g' "$src/doc/tandrel.8" | grep -F -- "$text" >/dev/null || missing+=" doc/tandrel.8"
  grep -qF -- "$text" "$src/README.md" || missing+=" README.md"
  if [[ -z $missing ]]; then
    ok "the manual page and the README explain '$text'"
  else
    fail "'$text' is not explained in:$missing"
  fi
done

# ---------------------------------------------------------------------------
# 9. The run until the first check, started at the beginning.
wait "$first_check_pid"
first_check_status=$?
first_check_pid=
count_part firstCheck.sh "$tmp/firstCheck.out" "$first_check_status"

echo
if ((failures)); then
  echo "packaging check: $failures failed"
  exit 1
fi
echo "packaging check: all passed"
