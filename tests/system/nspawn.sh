# Booting the Debian root (root.sh) as a container with its own systemd, and
# talking to it; sourced by the parts that need a real systemd, after lib.sh.
# The part sets
#
#   root    the Debian root's directory
#   tmp     its temporary directory; $tmp/share appears in the container at
#   share   (read-only), and $tmp/NAME.console holds container NAME's console
#   unit    the unit that prop, props_are and wait_prop ask about
#
# One container at a time per shell: boot sets $leader, the container's
# systemd as the host sees it, which ct and the rest use, and poweroff ends it.
nspawn_pid=
leader=
# Boots container $1 (its name, also its host name) and waits until its
# systemd reports the boot done; the remaining arguments are further options
# of systemd-nspawn's (another --bind-ro=, say). Its console goes to
# $tmp/$1.console.
boot() {
  local name=$1
  shift
  # nspawn keeps a few files under /run/systemd/nspawn; /run is no tmpfs
  # here, so they would stay on disk: it gets a /run of its own, which goes
  # with its mount namespace.
  unshare --mount --propagation private -- sh -c \
    'mount -t tmpfs -o mode=0755 tmpfs /run && exec "$@"' sh \
    systemd-nspawn --quiet --directory="$root" --volatile=overlay --boot \
    --register=no --keep-unit --console=pipe --private-network \
    --machine="$name" --bind-ro="$tmp/share:$share" "$@" \
    </dev/null >"$tmp/$name.console" 2>&1 &
  nspawn_pid=$!
  # The container's systemd: process 1 of the PID namespace that nspawn made.
  local i status
  leader=
  for ((i = 0; i < 300; i++)); do
    for status in /proc/[0-9]*/status; do
      if awk -v parent="$nspawn_pid" '$1 == "PPid:" && $2 == parent {p = 1}
        $1 == "NSpid:" && NF == 3 && $3 == 1 {n = 1} END {exit !(p && n)}' \
        "$status" 2>/dev/null; then
        leader=${status#/proc/}
        leader=${leader%/status}
      fi
    done
    [[ -n $leader ]] && break
    sleep 0.1
  done
  if [[ -z $leader ]]; then
    fail "$name: systemd-nspawn started no container within 30 s:"
    show "$tmp/$name.console"
    return 1
  fi
  local state version failed
  state=$(ct timeout 120 systemctl is-system-running --wait 2>&1)
  version=$(ct systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')
  if [[ $state == running ]]; then
    ok "$name: systemd $version booted in the container"
  elif [[ $state == degraded ]]; then
    # A unit of the base system that fails in a container (seen once:
    # systemd-sysctl) leaves the manager working; the package is not
    # installed yet, so none of its units is among them.
    failed=$(ct systemctl list-units --state=failed --plain --no-legend | awk '{print $1}')
    ok "$name: systemd $version booted in the container, degraded by: ${failed//$'\n'/ }"
    local u
    for u in $failed; do
      ct journalctl --no-pager --quiet --output=short-monotonic --unit="$u" | tail -n 5 |
        show /dev/stdin
    done
  else
    fail "$name: the container's systemd reports '$state' after its boot:"
    ct systemctl --failed --no-pager --no-legend | show /dev/stdin
    return 1
  fi
}

# Powers the container off, and makes sure nothing of it is left.
poweroff() {
  [[ -n $nspawn_pid ]] || return 0
  # nspawn asks the container's systemd to halt on SIGTERM.
  kill -TERM "$nspawn_pid" 2>/dev/null
  if ! wait_for 60 bash -c '! kill -0 "$1" 2>/dev/null' _ "$nspawn_pid"; then
    fail "the container did not halt within 60 s; killing it"
    [[ -n $leader ]] && kill -KILL "$leader" 2>/dev/null
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=
  leader=
}

# Runs a command in the container, as one of its services would: in all its
# namespaces, with a plain environment.
ct() {
  nsenter --target "$leader" --all env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 SYSTEMD_COLORS=0 SYSTEMD_PAGER= DEBIAN_FRONTEND=noninteractive \
    "$@"
}

# One property of the unit.
prop() { ct systemctl show --property="$1" --value "$unit"; }

# Checks that the unit's properties are as the arguments (NAME=VALUE) say,
# for what $1 names.
props_are() {
  local what=$1
  shift
  local names=() pair got want
  for pair in "$@"; do names+=("${pair%%=*}"); done
  got=$(ct systemctl show --property="$(
    IFS=,
    echo "${names[*]}"
  )" "$unit" | LC_ALL=C sort)
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  if [[ $got == "$want" ]]; then
    ok "$what: systemctl show: ${want//$'\n'/ }"
  else
    fail "$what: systemctl show differs (< expected, > shown):"
    diff <(echo "$want") <(echo "$got") | show /dev/stdin
  fi
}

# Waits up to $1 seconds for the unit's property $2 to be $3.
wait_prop() {
  local limit=$1 name=$2 value=$3
  wait_for "$limit" bash -c '[[ $(nsenter --target "$1" --all systemctl show \
    --property="$2" --value "$3") == "$4" ]]' _ "$leader" "$name" "$unit" "$value"
}

# The journal from mark $1 on (a cursor, from journal_mark; empty for the
# whole boot), with the remaining arguments as further options, in the short
# format with the monotonic clock.
#
# A mark is an entry of its own, which logger(1) writes under the identifier
# tandrel-system-mark, outside every unit, and the journal is read from it on
# (--cursor, which takes the mark's entry in when no filter leaves it out).
# Not --after-cursor from the journal's last entry: journalctl (252 here)
# moves past the cursor's entry by skipping one entry of those the filters
# let through, so when the last entry did not match them (a line of another
# unit), the first line that did match went missing: the daemon's first
# line, or the only error there was.
journal_mark() {
  local text cursor i
  text="mark $$.$RANDOM.$(date +%s%N)"
  ct logger -t tandrel-system-mark -- "$text"
  for ((i = 0; i < 50; i++)); do
    cursor=$(ct journalctl --quiet --no-pager --identifier=tandrel-system-mark \
      --lines=1 --output=cat --show-cursor |
      awk -v text="$text" '$0 == text {found = 1} found && sub(/^-- cursor: /, "") {print}')
    [[ -n $cursor ]] && break
    sleep 0.1
  done
  [[ -n $cursor ]] || echo "FAIL: no entry of journal_mark's in the journal within 5 s" >&2
  echo "$cursor"
}
journal_since() {
  local mark=$1
  shift
  ct journalctl --quiet --no-pager --output=short-monotonic \
    ${mark:+--cursor="$mark"} "$@"
}

# Waits up to $2 seconds for a line matching the extended regular expression
# $3 in the journal since mark $1 (the remaining arguments filter it); checks
# it, for what $4 names.
journal_has() {
  local mark=$1 limit=$2 pattern=$3 what=$4
  shift 4
  local i
  for ((i = 0; i < limit * 2; i++)); do
    # grep reads to the end (no -q): were it to stop at the first match,
    # journalctl could still be writing, and die of SIGPIPE, which pipefail
    # counts as no match.
    if journal_since "$mark" "$@" | grep -E -- "$pattern" >/dev/null; then
      ok "$what: journal: $(journal_since "$mark" "$@" | grep -Em1 -- "$pattern" |
        sed -E 's/^\[ *[0-9.]+\] [^ ]+ //')"
      return 0
    fi
    sleep 0.5
  done
  fail "$what: no line in the journal matches '$pattern'; the journal since:"
  journal_since "$mark" "$@" | tail -n 40 | show /dev/stdin
  return 1
}
journal_lacks() {
  local mark=$1 pattern=$2 what=$3
  shift 3
  local found
  found=$(journal_since "$mark" "$@" | grep -E -- "$pattern")
  if [[ -z $found ]]; then
    ok "$what: journal: no line matches '$pattern'"
  else
    fail "$what: the journal holds:"
    show <(echo "$found")
  fi
}

# Runs apt-get in the container with the remaining arguments; checks that it
# succeeds, for what $1 names.
apt_ok() {
  local what=$1
  shift
  if ct apt-get -y -q=2 -o Dpkg::Use-Pty=0 "$@" >"$tmp/apt.out" 2>&1; then
    ok "$what: apt-get $*"
  else
    fail "$what: apt-get $* failed:"
    show "$tmp/apt.out"
    return 1
  fi
}

# Runs systemctl in the container with the arguments; checks that it
# succeeds.
systemctl_ok() {
  local out
  if out=$(ct systemctl "$@" 2>&1); then
    ok "systemctl $*"
  else
    fail "systemctl $* failed: $out"
    return 1
  fi
}

# The processes of the container whose command line holds the agent's name,
# as their PIDs in the container.
agents() {
  ct sh -c 'for d in /proc/[0-9]*; do
    tr "\0" " " <"$d/cmdline" 2>/dev/null | grep -q "^norvane-agent-release " &&
      echo "${d#/proc/}"; done; true'
}
# Checks that the stand-in agent $2 still runs, in the unit's control group
# while the unit has one.
agent_alive() {
  local what=$1 pid=$2 cg
  cg=$(prop ControlGroup)
  if [[ -z $pid ]]; then
    fail "$what: no stand-in agent to look for"
  elif ! agents | grep -x -- "$pid" >/dev/null; then
    fail "$what: the stand-in agent (pid $pid) is gone; agents now: $(agents | tr '\n' ' ')"
  elif [[ -n $cg ]] && ! ct grep -Eq ":(name=systemd)?:$cg\$" "/proc/$pid/cgroup"; then
    fail "$what: the stand-in agent (pid $pid) is not in the unit's control group $cg:"
    ct cat "/proc/$pid/cgroup" | show /dev/stdin
  else
    ok "$what: the stand-in agent (pid $pid) still runs${cg:+, in $cg}"
  fi
}

# Checks that an upgrade, which $1 names, restarted the running daemon on the
# new package's binary: the unit active and still enabled, its main process
# no longer $2 but one whose /proc/PID/exe is /usr/bin/tandrel with the
# sha256 $3, and systemd's lines of the restart in the journal since mark $4.
restarted_on_new_binary() {
  local what=$1 old_pid=$2 new_sum=$3 mark=$4 now exe sum
  props_are "$what: running again, still enabled" ActiveState=active \
    SubState=running UnitFileState=enabled
  now=$(prop MainPID)
  exe=$(ct readlink "/proc/$now/exe")
  sum=$(ct sha256sum "/proc/$now/exe" | cut -d' ' -f1)
  if [[ $now != "$old_pid" && $exe == /usr/bin/tandrel && $sum == "$new_sum" ]]; then
    ok "$what: the daemon (pid $old_pid) was restarted as pid $now, running the new package's /usr/bin/tandrel"
  else
    fail "$what: the daemon is pid $now (was $old_pid), running '$exe', whose sha256 is" \
      "${sum:0:12}, the new binary's ${new_sum:0:12}"
  fi
  journal_has "$mark" 5 "Stopped $unit - Tandrel" "$what: try-restart" --unit="$unit"
  journal_has "$mark" 5 "Started $unit - Tandrel" "$what: try-restart" --unit="$unit"
}
