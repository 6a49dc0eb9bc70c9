#!/usr/bin/env bash
# Checks what an operator gets: the Debian package and its fields, the layout
# that `cmake --install` and the package produce, a run of each installed
# binary from a fresh working directory up to an orderly stop on SIGTERM, the
# manual page, and the systemd unit.
#
#   check.sh BUILD_DIR SOURCE_DIR
#
# Every part runs even when an earlier one fails; the exit status is 1 when
# anything failed.
set -uo pipefail

if (($# != 2)); then
  echo "usage: $0 BUILD_DIR SOURCE_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
src=$(cd "$2" && pwd) || exit 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-packaging.XXXXXX") || exit 2
daemon_pid=
cleanup() {
  if [[ -n $daemon_pid ]]; then
    kill -KILL "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
skip() { echo "SKIP: $*"; }

# Prints a file indented under a failure message.
show() { sed 's/^/    | /' "$1"; }

# ---------------------------------------------------------------------------
# Layout of an installed tree. $1: the prefix directory on disk; $2: the
# prefix as the installed files name it (where the binary is at run time).
check_layout() {
  local root=$1 prefix=$2 what=$3
  local bin=$root/bin/tandrel
  local man=$root/share/man/man8/tandrel.8.gz
  local doc=$root/share/doc/tandrel
  local unit=$root/lib/systemd/system/tandrel.service

  if [[ -f $bin && -x $bin ]]; then
    ok "$what: bin/tandrel is an executable file"
  else
    fail "$what: bin/tandrel missing or not executable"
  fi

  if [[ -f $man ]] && gzip -t "$man" 2>/dev/null &&
    gzip -dc "$man" | cmp -s - "$src/doc/tandrel.8"; then
    ok "$what: share/man/man8/tandrel.8.gz is doc/tandrel.8, gzipped"
  else
    fail "$what: share/man/man8/tandrel.8.gz missing, not gzip, or not doc/tandrel.8"
  fi

  if cmp -s "$doc/README.md" "$src/README.md"; then
    ok "$what: share/doc/tandrel/README.md"
  else
    fail "$what: share/doc/tandrel/README.md missing or differs from README.md"
  fi

  # The example: the source tree's example/ file for file, without the logs
  # of any run made in example/work.
  if [[ ! -d $src/example ]]; then
    fail "$what: the source tree has no example/ to install"
  else
    local want got
    want=$(cd "$src/example" && find . -path ./work/log -prune -o -print | LC_ALL=C sort)
    got=$(cd "$doc/example" 2>/dev/null && find . -print | LC_ALL=C sort)
    if [[ $want != "$got" ]]; then
      fail "$what: share/doc/tandrel/example/ does not hold example/ less work/log"
      show <(diff <(echo "$want") <(echo "$got"))
    else
      local f bad=0
      while IFS= read -r f; do
        [[ -f $src/example/$f ]] || continue
        if ! cmp -s "$src/example/$f" "$doc/example/$f"; then
          fail "$what: example/$f differs from the source"
          bad=1
        elif [[ -x $src/example/$f && ! -x $doc/example/$f ]]; then
          fail "$what: example/$f lost its execute permission"
          bad=1
        fi
      done <<<"$want"
      ((bad)) || ok "$what: share/doc/tandrel/example/ is example/ without work/log"
    fi
    local config=$doc/example/work/config/application.properties
    if [[ -f $config ]] && grep -qx 'startPath=sh ../start.sh' "$config" &&
      [[ -f $doc/example/start.sh ]]; then
      ok "$what: the example runs the default start command ../start.sh"
    else
      fail "$what: example/work/config/application.properties lacks the line" \
        "startPath=sh ../start.sh, or example/start.sh is missing"
    fi
  fi

  # The unit is the shipped one, except that it names the installed binary.
  local exec_lines
  exec_lines=$(grep '^ExecStart=' "$unit" 2>/dev/null)
  if [[ $exec_lines != "ExecStart=$prefix/bin/tandrel" ]]; then
    fail "$what: lib/systemd/system/tandrel.service should start" \
      "$prefix/bin/tandrel, has: ${exec_lines:-no unit or no ExecStart}"
  elif ! diff <(grep -v '^ExecStart=' "$src/packaging/tandrel.service") \
    <(grep -v '^ExecStart=' "$unit") >/dev/null; then
    fail "$what: the installed unit differs from packaging/tandrel.service" \
      "beyond ExecStart"
  else
    ok "$what: lib/systemd/system/tandrel.service starts $prefix/bin/tandrel"
  fi

  # Nothing else lands in the prefix.
  local extra
  extra=$(cd "$root" && find . ! -type d | LC_ALL=C sort | grep -v -x \
    -e ./bin/tandrel -e ./share/man/man8/tandrel.8.gz \
    -e ./lib/systemd/system/tandrel.service -e './share/doc/tandrel/.*')
  if [[ -n $extra ]]; then
    fail "$what: unexpected files installed:"
    show <(echo "$extra")
  else
    ok "$what: no files beyond the expected ones"
  fi
}

# ---------------------------------------------------------------------------
# 1. The Debian package.
echo "== Debian package"
pkgdir=$tmp/pkg
mkdir -p "$pkgdir"
deb=
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$pkgdir" \
  >"$tmp/cpack.log" 2>&1; then
  fail "cpack -G DEB failed:"
  show "$tmp/cpack.log"
else
  arch=$(dpkg --print-architecture)
  deb=$pkgdir/tandrel_1.3_${arch}.deb
  if [[ -f $deb ]]; then
    ok "cpack built tandrel_1.3_${arch}.deb"
  else
    fail "cpack built no tandrel_1.3_${arch}.deb; it made:" "$pkgdir"/*
    deb=
  fi
fi

if [[ -n $deb ]]; then
  field() { dpkg-deb -f "$deb" "$1"; }
  # $1: field name; $2: the value expected, or empty for any value at all.
  field_is() {
    local value
    value=$(field "$1")
    if [[ -n $value && ( -z $2 || $value == "$2" ) ]]; then
      ok "$1: ${value%%$'\n'*}"
    else
      fail "$1: '$value', expected '${2:-any value}'"
    fi
  }
  field_is Package tandrel
  field_is Version 1.3
  field_is Architecture "$arch"
  field_is Maintainer ''
  field_is Description ''

  # Depends: one item per comma; the tools the probe runs, and the libraries
  # the binary links.
  mapfile -t depends < <(field Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//')
  has_dep() {
    local d
    for d in "${depends[@]}"; do [[ $d == "$1" ]] && return 0; done
    return 1
  }
  for want in bash procps 'mawk | gawk | original-awk'; do
    if has_dep "$want"; then
      ok "Depends holds '$want'"
    else
      fail "Depends lacks '$want': $(field Depends)"
    fi
  done

  # Maintainer scripts: present, executable, valid shell.
  ctrl=$tmp/control
  if dpkg-deb -e "$deb" "$ctrl"; then
    for script in postinst prerm postrm; do
      if [[ -x $ctrl/$script ]] && sh -n "$ctrl/$script"; then
        ok "maintainer script $script"
      else
        fail "maintainer script $script missing, not executable or not valid sh"
      fi
    done
  else
    fail "dpkg-deb -e could not unpack the control archive"
  fi

  # Contents: everything under /usr, laid out as for any prefix.
  root=$tmp/debroot
  if dpkg-deb -x "$deb" "$root"; then
    top=$(cd "$root" && find . -mindepth 1 -maxdepth 1 | LC_ALL=C sort)
    if [[ $top == ./usr ]]; then
      ok "the package installs below /usr only"
    else
      fail "the package installs outside /usr:" "${top//$'\n'/ }"
    fi
    check_layout "$root/usr" /usr "package"
    # A daemon linked against shared libraries depends on their packages,
    # which dpkg-shlibdeps finds; a static one needs none.
    if ! LC_ALL=C readelf -d "$root/usr/bin/tandrel" 2>/dev/null |
      grep -q '(NEEDED)'; then
      ok "the daemon is linked statically: no library dependencies needed"
    elif printf '%s\n' "${depends[@]}" | grep -q '^libc6 '; then
      ok "Depends holds the C library (from dpkg-shlibdeps)"
    else
      fail "the daemon links shared libraries, but Depends lacks libc6:" \
        "$(field Depends)"
    fi
  else
    fail "dpkg-deb -x could not unpack the package"
  fi
fi

# ---------------------------------------------------------------------------
# 2. cmake --install into a temporary prefix.
echo "== cmake --install"
prefix=$tmp/prefix
if cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  ok "cmake --install --prefix succeeded"
  check_layout "$prefix" "$prefix" "cmake --install"
else
  fail "cmake --install failed:"
  show "$tmp/install.log"
fi

# ---------------------------------------------------------------------------
# 3. Each installed binary runs from a fresh working directory and stops in
# order on SIGTERM. A fake ps, first on PATH, shows the agent running, so no
# check would ever run the start command.
fakebin=$tmp/fakebin
mkdir -p "$fakebin"
cat >"$fakebin/ps" <<'EOF'
#!/bin/sh
echo 'root      4242     1  0 10:00 ?        00:00:00 /opt/norvane/norvane-agent-release'
EOF
chmod +x "$fakebin/ps"

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local limit=$(($1 * 10)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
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

smoke() {
  local bin=$1 exampledir=$2 what=$3
  local dir=$tmp/smoke-${what// /-}
  local work=$dir/work
  mkdir -p "$work/config"
  if [[ -f $exampledir/work/config/application.properties ]]; then
    cp "$exampledir/work/config/application.properties" "$work/config/"
  else
    echo 'startPath=sh ../start.sh' >"$work/config/application.properties"
  fi
  # Never meant to run; if it does, it leaves a mark.
  printf 'touch "%s/start-ran"\n' "$dir" >"$dir/start.sh"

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

  # Standard output: four entries, each a header and a message.
  local hdr='^\[norvane-agent-daemon\][0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^ /:]+:[1-9][0-9]*: '
  local -a msgs=()
  local line
  while IFS= read -r line; do
    if [[ $line =~ $hdr ]]; then
      msgs+=("${line:${#BASH_REMATCH[0]}}")
    elif ((${#msgs[@]})); then
      msgs[-1]+=$'\n'$line
    else
      msgs+=("(no header) $line")
    fi
  done <"$dir/out"
  local banner='Tandrel started successfully. v1.3 . '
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

  # The day's file holds the same bytes as standard output.
  local logs=("$work"/log/*.log)
  if [[ ! -f ${logs[0]} ]]; then
    fail "$what: no day's file in log/"
  elif ! cat "${logs[@]}" | cmp -s - "$dir/out"; then
    fail "$what: log/ differs from standard output:" "${logs[@]##*/}"
  else
    local name=${logs[0]##*/} day
    day=${name%.log}
    if [[ $name =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\.log$ ]] &&
      grep -q "^\[norvane-agent-daemon\]${day//-//} " "$dir/out"; then
      ok "$what: log/$name holds the same bytes as standard output"
    else
      fail "$what: log/$name is not named after the day of its lines"
    fi
  fi

  [[ -e $dir/start-ran ]] && fail "$what: the start command ran"
}

echo "== installed binaries: start-up and SIGTERM"
if [[ -x $prefix/bin/tandrel ]]; then
  smoke "$prefix/bin/tandrel" "$prefix/share/doc/tandrel/example" "cmake --install"
else
  fail "no binary from cmake --install to run"
fi
if [[ -n $deb && -x $tmp/debroot/usr/bin/tandrel ]]; then
  smoke "$tmp/debroot/usr/bin/tandrel" "$tmp/debroot/usr/share/doc/tandrel/example" "package"
else
  fail "no binary from the package to run"
fi

# ---------------------------------------------------------------------------
# 4. The manual page.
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
# 5. The unit. The copy from cmake --install names the binary in the
# temporary prefix, so its ExecStart exists here; MANPATH lets the check of
# Documentation=man:tandrel(8) find the installed page.
echo "== systemd unit"
unit=$prefix/lib/systemd/system/tandrel.service
if [[ ! -f $unit ]]; then
  fail "no installed unit to verify"
elif command -v systemd-analyze >/dev/null; then
  mkdir -p "$tmp/verify"
  cp "$unit" "$tmp/verify/tandrel.service"
  MANPATH=$prefix/share/man systemd-analyze verify \
    "$tmp/verify/tandrel.service" >"$tmp/verify.out" 2>&1
  verify_status=$?
  # Complaints about units of the host itself are not ours.
  if ((verify_status == 0)) && ! grep -q tandrel "$tmp/verify.out"; then
    ok "systemd-analyze verify tandrel.service"
  else
    fail "systemd-analyze verify tandrel.service (status $verify_status):"
    show "$tmp/verify.out"
  fi
else
  skip "systemd-analyze not found: plain syntax check of the unit only"
  if awk '
    /^[[:space:]]*($|[#;])/ { next }
    /^\[(Unit|Service|Install)\]$/ { section = 1; next }
    section && /^[A-Za-z][A-Za-z0-9]*=/ { next }
    { printf "line %d: %s\n", NR, $0; bad = 1 }
    END { exit bad }' "$unit" >"$tmp/syntax.out" &&
    [[ -x $(sed -n 's/^ExecStart=//p' "$unit") ]]; then
    ok "tandrel.service: sections and Key=Value lines, ExecStart executable"
  else
    fail "tandrel.service syntax:"
    show "$tmp/syntax.out"
  fi
fi

# The manual page describes the unit; the two must agree.
for setting in WorkingDirectory=/var/lib/tandrel/work KillMode=process \
  TimeoutStopSec=5min; do
  value=${setting#*=}
  if grep -qx "$setting" "$src/packaging/tandrel.service" &&
    grep -qF -- "$value" "$src/doc/tandrel.8"; then
    ok "unit and manual page agree on $setting"
  else
    fail "unit and manual page disagree on ${setting%%=*}"
  fi
done

echo
if ((failures)); then
  echo "packaging check: $failures failed"
  exit 1
fi
echo "packaging check: all passed"
