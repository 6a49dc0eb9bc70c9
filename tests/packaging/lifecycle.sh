#!/usr/bin/env bash
# The package's life under dpkg, in scratch roots (see lib.sh): install,
# the operator's edits, upgrade, reinstall, remove and purge, with and
# without systemd running; the README's unattended upgrade over an edited
# conffile; and once with the maintainer scripts run outside the root
# (DPKG_ROOT). SOURCE_DIR holds the README. Runs as root inside private
# mount and PID namespaces:
#
#   unshare --mount --pid --fork --mount-proc --propagation private \
#     bash lifecycle.sh DEB TMPDIR SOURCE_DIR
#
# systemctl and deb-systemd-invoke are fakes in the root that record their
# calls; systemd counts as running when the root has /run/systemd/system.
set -uo pipefail

if (($# != 3)); then
  echo "usage: $0 DEB TMPDIR SOURCE_DIR" >&2
  exit 2
fi
deb=$1
tmp=$2
SOURCE_DIR=$3
source "$(dirname "$0")/lib.sh"

unit=tandrel.service
wants=/etc/systemd/system/multi-user.target.wants/$unit
dsh_state=/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also

# The package with a higher version (+$1) as $2, for the upgrades; with a
# third argument, that line is added to its /etc/tandrel/start.sh, as a later
# release that changes the shipped file would.
repack() {
  local dir=$tmp/repack
  dpkg-deb -R "$deb" "$dir" || return 1
  sed -i "s/^Version: .*/&+$1/" "$dir/DEBIAN/control"
  if (($# > 2)); then
    echo "$3" >>"$dir/etc/tandrel/start.sh"
    (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' |
      LC_ALL=C sort | xargs md5sum) >"$dir/DEBIAN/md5sums"
  fi
  dpkg-deb -b "$dir" "$2" >/dev/null || return 1
  rm -rf "$dir"
}
upgrade=$tmp/upgrade.deb
changed=$tmp/tandrel_changed.deb
if ! repack check1 "$upgrade" ||
  ! repack check2 "$changed" "# a line that a later release adds"; then
  fail "could not repack the package with a higher version"
  exit 1
fi
new_version=$(dpkg-deb -f "$upgrade" Version)
changed_version=$(dpkg-deb -f "$changed" Version)

# A scratch root named $1 under $tmp, with the fakes; $2 says whether systemd
# is running there (yes/no).
R=
new_root() {
  make_scratch_root "$tmp/$1" || return 1
  R=$tmp/$1/root
  # Everything below writes into the root, never the host.
  mountpoint -q "$R" || return 1
  # man-db's trigger would index every manual page of the host.
  rm -f "$R/var/lib/man-db/auto-update"
  mkdir -p "$R/usr/local/sbin" "$R/usr/local/bin"
  # The fakes of systemctl and deb-systemd-invoke record their calls;
  # systemctl's offline work on a file tree (--root=, as deb-systemd-helper's
  # enable uses it) is done for real.
  cat >"$R/usr/local/sbin/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >>/tmp/calls
case " $* " in
*" --root="*) exec /bin/systemctl "$@" ;;
esac
EOF
  printf '#!/bin/sh\necho "deb-systemd-invoke $*" >>/tmp/calls\n' \
    >"$R/usr/local/sbin/deb-systemd-invoke"
  chmod +x "$R/usr/local/sbin/systemctl" "$R/usr/local/sbin/deb-systemd-invoke"
  if [[ $2 == yes ]]; then mkdir -p "$R/run/systemd/system"; fi
  : >"$R/tmp/calls"
}

# Runs dpkg on the root with the remaining arguments; its output goes to
# $tmp/dpkg.out. Any prompt would read end of file and fail.
dpkg_root() {
  PATH=$SERVICE_PATH dpkg --root="$R" "$@" </dev/null >"$tmp/dpkg.out" 2>&1
}

# Checks that dpkg action $1 (the remaining arguments) succeeds.
run_dpkg() {
  local what=$1
  shift
  if dpkg_root "$@"; then
    ok "$what: dpkg $*"
  else
    fail "$what: dpkg $* failed:"
    show "$tmp/dpkg.out"
  fi
}

status_is() {
  local what=$1 want=$2 got
  got=$(dpkg-query --admindir="$R/var/lib/dpkg" -W -f='${Status} ${Version}' \
    tandrel 2>/dev/null)
  if [[ $got == "$want" ]]; then
    ok "$what: dpkg status '$want'"
  else
    fail "$what: dpkg status '$got', expected '$want'"
  fi
}

# Checks the files left in the changes of root $1, less dpkg's own records
# and the fakes, against $3 (root_leftovers_are); $2 names the step.
leftovers_are() {
  root_leftovers_are "$tmp/$1" "$2" "$3" './var/lib/dpkg/*' ./var/log/dpkg.log \
    './usr/local/*' ./var/lib/man-db/auto-update
}

# ---------------------------------------------------------------------------
echo "== install, edit, upgrade, remove and purge (systemd running)"
if ! new_root main yes; then
  fail "could not make a scratch root"
  exit 1
fi

run_dpkg "install" -i "$deb"
status_is "install" "install ok installed $(dpkg-deb -f "$deb" Version)"
calls_are "install" "systemctl --system daemon-reload"
present no "install: the unit is not enabled" "$wants"
if [[ $(cat "$R$dsh_state" 2>/dev/null) == "$wants" ]]; then
  ok "install: deb-systemd-helper records $wants for a purge"
else
  fail "install: deb-systemd-helper's state $dsh_state does not name $wants"
fi

conffiles=$(dpkg-query --admindir="$R/var/lib/dpkg" -W -f='${Conffiles}\n' \
  tandrel | awk 'NF {print $1}' | LC_ALL=C sort)
if [[ $conffiles == $'/etc/tandrel/application.properties\n/etc/tandrel/start.sh' ]]; then
  ok "conffiles: /etc/tandrel/application.properties and /etc/tandrel/start.sh"
else
  fail "conffiles are not the two files in /etc/tandrel:"
  show <(echo "$conffiles")
fi

# The paths of the installed unit, resolved inside the root.
unit_file=$R/usr/lib/systemd/system/$unit
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit_file")
execstart=$(sed -n 's/^ExecStart=//p' "$unit_file")
resolve() { chroot "$R" sh -c "cd '$workdir' && readlink -e '$1'"; }
if [[ -n $workdir && -x $R$execstart ]]; then
  ok "the unit's ExecStart=$execstart is installed"
else
  fail "the unit's ExecStart='$execstart' is not an installed program"
fi
for pair in config=/etc/tandrel log=/var/log/tandrel \
  config/application.properties=/etc/tandrel/application.properties \
  ../start.sh=/etc/tandrel/start.sh; do
  name=${pair%%=*} want=${pair#*=}
  got=$(resolve "$name")
  if [[ $got == "$want" ]]; then
    ok "in WorkingDirectory=$workdir, $name resolves to $want"
  else
    fail "in WorkingDirectory=$workdir, $name resolves to '${got:-nothing}', expected $want"
  fi
done
for pair in /var/log/tandrel=755 /etc/tandrel/start.sh=755 \
  /etc/tandrel/application.properties=644; do
  path=${pair%%=*}
  mode=$(stat -c '%a %U:%G' "$R$path")
  if [[ $mode == "${pair#*=} root:root" ]]; then
    ok "$path: mode $mode"
  else
    fail "$path: mode '$mode', expected ${pair#*=} root:root"
  fi
done

verify_unit "the installed unit, in the root" "$R/usr/share/man" --root="$R" \
  "/usr/lib/systemd/system/$unit"

# The default start command, run as the daemon runs it: it starts nothing
# and fails with status 78, which the documents explain; run by hand, it
# says where to set it.
(chroot "$R" env -i PATH="$SERVICE_PATH" bash -c \
  "cd '$workdir' && exec bash -c 'sh ../start.sh'" \
  </dev/null >"$tmp/start.out" 2>"$tmp/start.err")
start_status=$?
sleep 1
if ((start_status == 78)) && [[ ! -s $tmp/start.out ]]; then
  ok "the default start command exits with status 78, without output"
else
  fail "the default start command: status $start_status, expected 78; output:"
  show "$tmp/start.out"
fi
if grep -q 'start command not configured yet' "$tmp/start.err" &&
  grep -q '/etc/tandrel/start.sh' "$tmp/start.err"; then
  ok "the default start command says on standard error that it is not configured, and where"
else
  fail "the default start command does not say on standard error that it is not configured, and where:"
  show "$tmp/start.err"
fi
agents=$(agent_processes)
if [[ -z $agents ]]; then
  ok "no process named like the agent after the default start command"
else
  fail "processes named like the agent after the default start command:"
  show <(echo "$agents")
fi

# Nothing installed outside the docs starts a stand-in.
standins=$(dpkg-query --admindir="$R/var/lib/dpkg" -L tandrel |
  grep -v '^/usr/share/doc/' | while IFS= read -r f; do
    [[ -f $R$f && ! -L $R$f ]] && grep -lI -e 'exec -a' -e 'sleep' "$R$f"
  done)
if [[ -z $standins ]]; then
  ok "no installed text file outside /usr/share/doc holds 'exec -a' or 'sleep'"
else
  fail "installed files outside /usr/share/doc that look like a stand-in:"
  show <(echo "$standins")
fi

# The operator configures and enables it; the daemon and the agent leave
# files behind.
printf 'startPath=sh ../start.sh --edited\n' >>"$R/etc/tandrel/application.properties"
plant_metrics_files
printf '#!/bin/sh\n# the operator'"'"'s start\nexit 0\n' >"$R/etc/tandrel/start.sh"
cp "$R/etc/tandrel/application.properties" "$tmp/edited.properties"
cp "$R/etc/tandrel/start.sh" "$tmp/edited.sh"
echo "operator" >"$R/etc/tandrel/notes.txt"
echo "day" >"$R/var/log/tandrel/2026-12-15.log"
echo "day" >"$R/var/lib/tandrel/work/log/2026-12-16.log"
echo "operator" >"$R/var/log/tandrel/notes.txt"
echo "agent" >"$R/var/lib/tandrel/agent.out"
echo "agent" >"$R/var/lib/tandrel/work/nohup.out"
mkdir -p "$R${wants%/*}"
ln -s "/usr/lib/systemd/system/$unit" "$R$wants"

edits_kept() {
  local what=$1
  if cmp -s "$tmp/edited.properties" "$R/etc/tandrel/application.properties" &&
    cmp -s "$tmp/edited.sh" "$R/etc/tandrel/start.sh"; then
    ok "$what: the operator's edits of both conffiles are kept"
  else
    fail "$what: an edited conffile was replaced"
  fi
  local extra
  extra=$(find "$R/etc/tandrel" -mindepth 1 ! -name application.properties \
    ! -name start.sh ! -name notes.txt -printf '%P ')
  if [[ -z $extra ]]; then
    ok "$what: /etc/tandrel holds no new files"
  else
    fail "$what: /etc/tandrel holds new files: $extra"
  fi
}

run_dpkg "upgrade" -i "$upgrade"
status_is "upgrade" "install ok installed $new_version"
calls_are "upgrade" $'systemctl --system daemon-reload\ndeb-systemd-invoke try-restart tandrel.service'
edits_kept "upgrade"
present yes "upgrade: the unit stays enabled" "$wants"
present yes "upgrade: the metrics file stays" "$metrics_dir/tandrel.prom"
if [[ $(resolve config/application.properties) == /etc/tandrel/application.properties ]]; then
  ok "upgrade: the working directory's links still resolve"
else
  fail "upgrade: config/application.properties no longer resolves"
fi

# Idempotent: a reinstall of the same version changes nothing, and keeps a
# disabled unit disabled.
rm "$R$wants"
run_dpkg "reinstall" -i "$upgrade"
calls_are "reinstall" $'systemctl --system daemon-reload\ndeb-systemd-invoke try-restart tandrel.service'
edits_kept "reinstall"
present no "reinstall: the disabled unit stays disabled" "$wants"
if (chroot "$R" env -i PATH="$SERVICE_PATH" DPKG_MAINTSCRIPT_PACKAGE=tandrel \
  /var/lib/dpkg/info/tandrel.postinst configure "$new_version" &&
  chroot "$R" env -i PATH="$SERVICE_PATH" DPKG_MAINTSCRIPT_PACKAGE=tandrel \
    /var/lib/dpkg/info/tandrel.postinst configure "$new_version") \
  >"$tmp/postinst.out" 2>&1; then
  ok "postinst configure runs twice in a row"
else
  fail "postinst configure fails when run again:"
  show "$tmp/postinst.out"
fi
take_calls >/dev/null
present no "postinst twice: the disabled unit stays disabled" "$wants"

ln -s "/usr/lib/systemd/system/$unit" "$R$wants"
run_dpkg "remove" -r tandrel
status_is "remove" "deinstall ok config-files $new_version"
calls_are "remove" $'deb-systemd-invoke stop tandrel.service\nsystemctl --system daemon-reload'
for path in /usr/bin/tandrel "/usr/lib/systemd/system/$unit" \
  /var/lib/tandrel/work/config /var/lib/tandrel/work/log \
  /var/lib/tandrel/start.sh; do
  present no "remove" "$path"
done
edits_kept "remove"
for path in /var/log/tandrel/2026-12-15.log /var/log/tandrel/2026-12-16.log; do
  present yes "remove: the logs stay" "$path"
done
metrics_files_removed "remove"

run_dpkg "purge" -P tandrel
status_is "purge" ""
# deb-systemd-helper reloads systemd after it removed the enablement.
calls_are "purge" "systemctl daemon-reload"
for path in "$wants" "$dsh_state" /etc/tandrel/application.properties \
  /etc/tandrel/start.sh /var/log/tandrel/2026-12-15.log \
  /var/log/tandrel/2026-12-16.log; do
  present no "purge" "$path"
done
leftovers_are main "purge, of the operator's files," \
  $'etc/tandrel/notes.txt\nvar/lib/prometheus/node-exporter/other.prom\nvar/lib/tandrel/agent.out\nvar/lib/tandrel/work/nohup.out\nvar/log/tandrel/notes.txt'

# ---------------------------------------------------------------------------
# A later release changes the shipped start.sh, on hosts where the operator
# edited it. Run from a script, with no terminal, a plain dpkg -i stops at
# the conffile prompt, and the README's way out (its line with --configure -a
# and --force-confold, run as it stands) finishes it; the README's unattended
# upgrades (each line of it that holds --force-confold and names a package
# file, run as it stands but for the package's path) finish without a
# prompt. Each keeps the operator's file, leaves the release's file beside it
# as start.sh.dpkg-dist, and leaves the package configured.
echo "== unattended upgrade over an edited start.sh, as the README shows"
# $1: the name of the root. Installs the package and edits start.sh there.
edited_host() {
  new_root "$1" yes || return 1
  dpkg_root -i "$deb" || return 1
  printf '#!/bin/sh\n# the operator'"'"'s start\nexit 0\n' >"$R/etc/tandrel/start.sh"
  cp "$R/etc/tandrel/start.sh" "$tmp/edited.sh"
  cp "$changed" "$R/tmp/"
}
if ! edited_host prompt; then
  fail "could not install the package in a scratch root"
else
  if dpkg_root -i "$changed"; then
    fail "plain dpkg -i: finished, but the edited start.sh should have made it ask:"
    show "$tmp/dpkg.out"
  elif grep -q 'end of file on stdin at conffile prompt' "$tmp/dpkg.out"; then
    ok "plain dpkg -i without a terminal stops at the conffile prompt for start.sh"
  else
    fail "plain dpkg -i failed for another reason than the conffile prompt:"
    show "$tmp/dpkg.out"
  fi
  # Unpacked, not configured: the prompt comes while the package is set up.
  status_is "plain dpkg -i" "install ok unpacked $changed_version"
  # The way out.
  mapfile -t way_out < <(sed -n 's/^    \(.*--configure -a.*--force-confold.*\)$/\1/p' \
    "$SOURCE_DIR/README.md")
  if ((${#way_out[@]} != 1)); then
    fail "README: not one way out of the stopped upgrade (a line with --configure -a and --force-confold):" \
      "${way_out[@]}"
  elif chroot "$R" env -i PATH="$SERVICE_PATH" sh -c "${way_out[0]}" \
    </dev/null >"$tmp/way-out.out" 2>&1 &&
    ! grep -q 'conffile prompt\|(Y/I/N/O/D/Z)' "$tmp/way-out.out"; then
    ok "README: ${way_out[0]}: finished the stopped upgrade without a prompt"
    status_is "README: ${way_out[0]}" "install ok installed $changed_version"
    if cmp -s "$tmp/edited.sh" "$R/etc/tandrel/start.sh" &&
      grep -q '^# a line that a later release adds$' "$R/etc/tandrel/start.sh.dpkg-dist" 2>/dev/null; then
      ok "README: ${way_out[0]}: the operator's start.sh is kept, the release's beside it"
    else
      fail "README: ${way_out[0]}: the operator's start.sh was replaced, or no start.sh.dpkg-dist"
    fi
  else
    fail "README: ${way_out[0]}: failed or prompted:"
    show "$tmp/way-out.out"
  fi
fi
mapfile -t unattended < <(sed -n 's/^    \(.*--force-confold.*\.deb\)$/\1/p' "$SOURCE_DIR/README.md")
if ((${#unattended[@]} == 0)); then
  fail "README: no unattended upgrade (a command line with --force-confold that names a package)"
fi
n=0
for line in "${unattended[@]}"; do
  n=$((n + 1))
  command=$(sed -E "s|[^ ]*tandrel_[^ ]*\.deb|/tmp/${changed##*/}|" <<<"$line")
  if [[ $command == "$line" ]]; then
    fail "README: the unattended upgrade names no package file: $line"
    continue
  fi
  if ! edited_host "unattended$n"; then
    fail "could not install the package in a scratch root"
    continue
  fi
  if chroot "$R" env -i PATH="$SERVICE_PATH" sh -c "$command" \
    </dev/null >"$tmp/unattended.out" 2>&1 &&
    ! grep -q 'conffile prompt\|(Y/I/N/O/D/Z)' "$tmp/unattended.out"; then
    ok "README: $line: finished without a prompt"
  else
    fail "README: $line: failed or prompted:"
    show "$tmp/unattended.out"
  fi
  status_is "README: $line" "install ok installed $changed_version"
  if cmp -s "$tmp/edited.sh" "$R/etc/tandrel/start.sh"; then
    ok "README: $line: the operator's start.sh is kept"
  else
    fail "README: $line: the operator's start.sh was replaced"
  fi
  if grep -q '^# a line that a later release adds$' "$R/etc/tandrel/start.sh.dpkg-dist" 2>/dev/null; then
    ok "README: $line: the release's start.sh is beside it, as start.sh.dpkg-dist"
  else
    fail "README: $line: no start.sh.dpkg-dist with the release's file"
  fi
done

# ---------------------------------------------------------------------------
echo "== install, remove and purge (systemd not running)"
if new_root plain no; then
  run_dpkg "install" -i "$deb"
  calls_are "install" ""
  echo "day" >"$R/var/log/tandrel/2026-12-16.log"
  # A metrics file named relative to the working directory, left by a
  # daemon that was killed.
  printf 'metricsFile = tandrel.prom\r\n' >>"$R/etc/tandrel/application.properties"
  printf 'tandrel_build_info{version="1.3"} 1\n' >"$R/var/lib/tandrel/work/tandrel.prom"
  run_dpkg "upgrade" -i "$upgrade"
  calls_are "upgrade" ""
  run_dpkg "remove" -r tandrel
  calls_are "remove" ""
  present no "remove: the metrics file goes" /var/lib/tandrel/work/tandrel.prom
  run_dpkg "purge" -P tandrel
  calls_are "purge" ""
  for dir in /etc/tandrel /var/lib/tandrel /var/log/tandrel; do
    present no "purge" "$dir"
  done
  leftovers_are plain "install and purge" ""
else
  fail "could not make a scratch root"
fi

# ---------------------------------------------------------------------------
# dpkg --force-script-chrootless runs the maintainer scripts on the host with
# DPKG_ROOT set to the root. The host's file system is made read-only in this
# namespace first: a script that ignored DPKG_ROOT fails instead of writing
# to the host. The fakes go first on the host's PATH.
echo "== install and purge with DPKG_ROOT (scripts outside the root)"
readonly_host() {
  mkdir -p "$tmp/hostfakes"
  cp "$R/usr/local/sbin/systemctl" "$R/usr/local/sbin/deb-systemd-invoke" \
    "$tmp/hostfakes/"
  sed -i "s|/tmp/calls|$R/tmp/calls|" "$tmp/hostfakes/"*
  mount --rbind "$tmp" "$tmp" && mount -o remount,bind,ro /
}
if ! new_root chrootless yes; then
  fail "could not make a scratch root"
elif ! readonly_host; then
  fail "could not make the host read-only: DPKG_ROOT not tried"
else
  chrootless() {
    PATH=$tmp/hostfakes:$SERVICE_PATH dpkg --root="$R" \
      --force-script-chrootless "$@" </dev/null >"$tmp/dpkg.out" 2>&1
  }
  if chrootless -i "$deb"; then
    ok "DPKG_ROOT: install"
  else
    fail "DPKG_ROOT: install failed:"
    show "$tmp/dpkg.out"
  fi
  calls_are "DPKG_ROOT: install" ""
  if [[ $(cat "$R$dsh_state" 2>/dev/null) == "$wants" ]]; then
    ok "DPKG_ROOT: deb-systemd-helper's state is in the root"
  else
    fail "DPKG_ROOT: no deb-systemd-helper state in the root"
  fi
  echo "day" >"$R/var/log/tandrel/2026-12-16.log"
  if chrootless -P tandrel; then
    ok "DPKG_ROOT: purge"
  else
    fail "DPKG_ROOT: purge failed:"
    show "$tmp/dpkg.out"
  fi
  calls_are "DPKG_ROOT: purge" ""
  present no "DPKG_ROOT: purge" /var/log/tandrel/2026-12-16.log
  present no "DPKG_ROOT: purge" "$dsh_state"
  leftovers_are chrootless "DPKG_ROOT: install and purge" ""
fi

exit $((failures > 0))
