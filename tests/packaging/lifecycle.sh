#!/usr/bin/env bash
# The package's life under dpkg, in scratch roots (see lib.sh): install,
# the operator's edits, upgrade, reinstall, remove and purge, with and
# without systemd running, and once with the maintainer scripts run outside
# the root (DPKG_ROOT). Runs as root inside private mount and PID namespaces:
#
#   unshare --mount --pid --fork --mount-proc --propagation private \
#     bash lifecycle.sh DEB TMPDIR
#
# systemctl and deb-systemd-invoke are fakes in the root that record their
# calls; systemd counts as running when the root has /run/systemd/system.
set -uo pipefail

if (($# != 2)); then
  echo "usage: $0 DEB TMPDIR" >&2
  exit 2
fi
deb=$1
tmp=$2
source "$(dirname "$0")/lib.sh"

unit=tandrel.service
wants=/etc/systemd/system/multi-user.target.wants/$unit
dsh_state=/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also

# The same package with a higher version, for the upgrades.
repack() {
  local dir=$tmp/repack
  dpkg-deb -R "$deb" "$dir" || return 1
  sed -i 's/^Version: .*/&+check1/' "$dir/DEBIAN/control"
  dpkg-deb -b "$dir" "$tmp/upgrade.deb" >/dev/null || return 1
  rm -rf "$dir"
}
if ! repack; then
  fail "could not repack the package with a higher version"
  exit 1
fi
upgrade=$tmp/upgrade.deb
new_version=$(dpkg-deb -f "$upgrade" Version)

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
  install_fake_logger "$R"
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

# The calls the fakes recorded since the last look, one per line; clears them.
take_calls() {
  cat "$R/tmp/calls"
  : >"$R/tmp/calls"
}
# Checks that the calls recorded since the last look are exactly $2 (lines).
calls_are() {
  local what=$1 want=$2 got
  got=$(take_calls)
  if [[ $got == "$want" ]]; then
    local shown=${want:-none}
    ok "$what: calls: ${shown//$'\n'/; }"
  else
    fail "$what: expected the calls '${want//$'\n'/; }', got:"
    show <(echo "$got")
  fi
}

# Checks that path $3 is there (yes) or not (no) in the root, as $1 says;
# $2 names the step.
present() {
  local want=$1 what=$2 path=$3 got=no
  [[ -e $R$path || -L $R$path ]] && got=yes
  local shown="is there"
  [[ $got == no ]] && shown="is not there"
  if [[ $got == "$want" ]]; then
    ok "$what: $path $shown"
  else
    fail "$what: $path $shown"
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
# and the fakes, against $3 (one per line: "path", "path -> target" for a
# link, "path (removed)" for a file of the host that was removed); $2 names
# the step.
leftovers_are() {
  local name=$1 what=$2 want=$3 got
  got=$(cd "$tmp/$name/upper" && find . ! -type d \
    ! -path './var/lib/dpkg/*' ! -path './var/log/dpkg.log' \
    ! -path './usr/local/*' ! -path './var/lib/man-db/auto-update' \
    \( -type l -printf '%P -> %l\n' -o -type c -printf '%P (removed)\n' \
    -o -printf '%P\n' \) | LC_ALL=C sort)
  if [[ $got == "$want" ]]; then
    local shown=${want//$'\n'/, }
    ok "$what leaves ${want:+only: }${shown:-no file behind}"
  else
    fail "$what leaves other files (< expected, > left):"
    show <(diff <(echo "$want") <(echo "$got"))
  fi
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

# The default start command, run as the daemon runs it: it starts nothing,
# says why where the journal gets it, and fails with status 78.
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
for where in "$tmp/start.err" "$R/tmp/logger"; do
  if grep -q 'start command not configured yet' "$where" &&
    grep -q '/etc/tandrel/start.sh' "$where"; then
    ok "the default start command says it is not configured, and where, in ${where##*/}"
  else
    fail "the default start command does not say it is not configured, and where, in ${where##*/}:"
    show "$where"
  fi
done
if grep -q '^tandrel: ' "$R/tmp/logger"; then
  ok "the default start command logs under the tag tandrel"
else
  fail "the default start command does not log under the tag tandrel"
fi
agents=$(agent_processes)
if [[ -z $agents ]]; then
  ok "no process named like the agent after the default start command"
else
  fail "processes named like the agent after the default start command:"
  show <(echo "$agents")
fi
: >"$R/tmp/logger"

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
  $'etc/tandrel/notes.txt\nvar/lib/tandrel/agent.out\nvar/lib/tandrel/work/nohup.out\nvar/log/tandrel/notes.txt'

# ---------------------------------------------------------------------------
echo "== install, remove and purge (systemd not running)"
if new_root plain no; then
  run_dpkg "install" -i "$deb"
  calls_are "install" ""
  echo "day" >"$R/var/log/tandrel/2026-12-16.log"
  run_dpkg "upgrade" -i "$upgrade"
  calls_are "upgrade" ""
  run_dpkg "remove" -r tandrel
  calls_are "remove" ""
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
