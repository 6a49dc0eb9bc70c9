#!/usr/bin/env bash
# The package under a real systemd: the Debian root (root.sh) booted with
# systemd-nspawn, with a throw-away overlay, and the package installed in it
# with apt. Two containers run at once, so that the two waits for a first
# check (90 s each) overlap:
#
#   unconfigured  install; the unit started with the shipped start.sh: its
#                 hint reaches the journal at the first check, and the unit
#                 stays active
#   lifecycle     install and systemd-analyze verify; enable --now with a
#                 start.sh that starts a stand-in agent; the watchdog; the
#                 restart policy; stop; upgrade, remove and purge
#
# Each finding rests on what systemd says: systemctl show and the journal.
#
#   systemd.sh DEB ROOT TMPDIR SOURCE_DIR
#
# Runs as root, in the stage's own control groups (run.sh). Prints one "ok:"
# or "FAIL:" line per finding, each container's in a block of its own; the
# exit status is 1 when anything failed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

if (($# != 4)); then
  echo "usage: $0 DEB ROOT TMPDIR SOURCE_DIR" >&2
  exit 2
fi
deb=$1 root=$2 tmp=$3 src=$4

unit=tandrel.service
wants=/etc/systemd/system/multi-user.target.wants/$unit
# Where the host's files for the containers appear inside them.
share=/srv/tandrel-test
# The first check comes 90 s after the daemon's start; a loaded machine may be
# late.
readonly FIRST_CHECK_WAIT=200

# ---- the packages and files the containers see ----
mkdir -p "$tmp/share"
chmod 755 "$tmp/share"
cp "$deb" "$tmp/share/"
old_deb=$share/${deb##*/}
old_version=$(dpkg-deb -f "$deb" Version)
# The lifecycle container's start.sh: the stand-in agent's
# (example/start.sh), whose output then goes on with
# an empty line, a line, and a line feed at the end (an empty line in the
# daemon's entry).
{
  cat "$src/example/start.sh"
  echo "printf '\\n\\nafter an empty line\\n'"
} >"$tmp/share/lifecycle-start.sh"

# The same package with a higher version and a binary of its own (a marker
# appended to it), for the upgrade: the daemon after the upgrade must be that
# binary.
repack() {
  local dir=$tmp/repack
  dpkg-deb -R "$deb" "$dir" || return 1
  sed -i 's/^Version: .*/&+system1/' "$dir/DEBIAN/control"
  printf '\ntandrel-system-upgrade\n' >>"$dir/usr/bin/tandrel"
  if [[ -f $dir/DEBIAN/md5sums ]]; then
    (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
      LC_ALL=C sort -z | xargs -0 md5sum) >"$dir/DEBIAN/md5sums"
  fi
  new_version=$(sed -n 's/^Version: //p' "$dir/DEBIAN/control")
  new_deb=tandrel_${new_version}_$(dpkg-deb -f "$deb" Architecture).deb
  dpkg-deb -b "$dir" "$tmp/share/$new_deb" >/dev/null || return 1
  new_sum=$(sha256sum <"$dir/usr/bin/tandrel" | cut -d' ' -f1)
  rm -rf "$dir"
}
if ! repack; then
  fail "could not repack the package with a higher version"
  exit 1
fi
chmod 644 "$tmp/share"/*

# ---- one container: tests/system/nspawn.sh ----
source "$here/nspawn.sh"

# The installation every container starts from.
install_package() {
  local name=$1 mark
  mark=$(journal_mark)
  apt_ok "$name: install" install "$old_deb" || return 1
  props_are "install: not enabled, not started" LoadState=loaded \
    UnitFileState=disabled ActiveState=inactive
  # postinst reloads systemd; the unit has no line of its own yet.
  journal_has "$mark" 10 'systemd\[1\]: Reloading' "install: postinst reloads systemd"
  journal_lacks "$mark" . "install: no line of $unit" --unit="$unit"
}

# ---- the daemon's lines: priorities in the journal, and the day's file ----
# The daemon writes its lines to standard output, the journal's stream here,
# each line with its priority in front ("<3>" errors, "<4>" warnings, "<6>"
# the rest), which journald takes off; and, once its log is set up, the same
# lines to the day's file, without them.
readonly DAY_LOGS=/var/log/tandrel

# The lines that the unit's process $2 wrote to the journal's stream since
# mark $1, as `journalctl -o cat` shows them. $3, when given, a priority or a
# range (warning..warning).
stream_lines() {
  local mark=$1 pid=$2 prio=${3:-}
  ct journalctl --quiet --no-pager --output=cat ${mark:+--cursor="$mark"} \
    ${prio:+--priority="$prio"} "_SYSTEMD_UNIT=$unit" "_PID=$pid"
}

# Checks that the lines of process $3 since mark $2 in priority range $4 are,
# one for one and in order, daemon lines (a header) whose messages match the
# extended regular expressions that follow; for what $1 names.
priority_lines() {
  local what=$1 mark=$2 pid=$3 prio=$4
  shift 4
  local patterns=("$@") lines=() i good=1
  mapfile -t lines < <(stream_lines "$mark" "$pid" "$prio")
  ((${#lines[@]} == ${#patterns[@]})) || good=0
  for ((i = 0; good && i < ${#patterns[@]}; i++)); do
    [[ ${lines[i]} =~ $LOG_HEADER${patterns[i]} ]] || good=0
  done
  if ((good)); then
    ok "$what: journalctl -p $prio _PID=$pid: ${#lines[@]} line(s)$(
      ((${#lines[@]})) && printf ': %s' "$(printf '%s\n' "${lines[@]}" |
        sed -E "s|$LOG_HEADER||" | paste -sd'|')")"
  else
    fail "$what: journalctl -p $prio _PID=$pid gives ${#lines[@]} line(s), expected ${#patterns[@]} matching:"
    printf '%s\n' "${patterns[@]}" | show /dev/stdin
    echo "    got:"
    printf '%s\n' "${lines[@]}" | show /dev/stdin
  fi
}

# Checks that the lines of process $3 since mark $2 in priority range $4 are
# one or more daemon lines whose messages all match the extended regular
# expression $5; for what $1 names. For a daemon whose every check logs the
# same, however many checks ran by then.
priority_lines_each() {
  local what=$1 mark=$2 pid=$3 prio=$4 pattern=$5
  local lines=() line bad=()
  mapfile -t lines < <(stream_lines "$mark" "$pid" "$prio")
  for line in "${lines[@]}"; do
    [[ $line =~ $LOG_HEADER$pattern ]] || bad+=("$line")
  done
  if ((${#lines[@]} > 0 && ${#bad[@]} == 0)); then
    ok "$what: journalctl -p $prio _PID=$pid: ${#lines[@]} line(s), each: $(sed -E "s|$LOG_HEADER||" <<<"${lines[0]}")"
  else
    fail "$what: journalctl -p $prio _PID=$pid gives ${#lines[@]} line(s), expected one or more, each matching '$pattern':"
    printf '%s\n' "${lines[@]}" | show /dev/stdin
  fi
}

# Checks that the day's file (the only one in $DAY_LOGS) holds exactly the
# lines that process $3 wrote to the journal since mark $2, when that is the
# whole of the daemon's run, and $4 empty lines besides; for what $1 names.
# The file starts when the log is set up: a run that logs nothing before that
# is compared whole. journald (252 here) stores no entry for an empty line of
# a stream, with or without a priority in front ("<6>" alone), so an empty
# line of an entry, which the file keeps (a start command's output that has
# one, or ends with a line feed), is not in the journal. What a start command
# writes reaches the daemon through its pipes, not the journal; logger(1),
# which the shipped start.sh runs, connects with a PID of its own.
file_is_journal() {
  local what=$1 mark=$2 pid=$3 empties=$4 day file journal i empty
  day=$(ct ls "$DAY_LOGS" | grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2}\.log$')
  if [[ -z $day || $day == *$'\n'* ]]; then
    fail "$what: not one day's file in $DAY_LOGS: $(ct ls "$DAY_LOGS" | tr '\n' ' ')"
    return 0
  fi
  # journald may store a line a moment after the daemon wrote it. The "."
  # keeps the empty lines at the end, which $(...) would take off.
  for ((i = 0; i < 20; i++)); do
    file=$(ct cat "$DAY_LOGS/$day" && echo .)
    journal=$(stream_lines "$mark" "$pid" && echo .)
    [[ $(grep -v '^$' <<<"$file") == "$journal" ]] && break
    sleep 0.5
  done
  empty=$(printf '%s' "${file%.}" | grep -c '^$')
  if [[ $(grep -v '^$' <<<"$file") == "$journal" && $empty == "$empties" ]]; then
    ok "$what: $DAY_LOGS/$day holds the $(($(grep -c '' <<<"$journal") - 1)) lines" \
      "of journalctl -o cat _PID=$pid, and $empty empty lines, which the journal does not keep"
  else
    fail "$what: $DAY_LOGS/$day ($empty empty lines, $empties expected) and journalctl -o cat _PID=$pid differ (< file without its empty lines, > journal):"
    # A "$" marks each line's end; the text itself is shown as it is.
    diff <(grep -v '^$' <<<"${file%.}") <(printf '%s' "${journal%.}") | sed 's/$/$/' |
      show /dev/stdin
  fi
  return 0
}

# The metrics file the lifecycle container's configuration names: in the
# unit's state directory, which the daemon, as root, may write.
readonly METRICS=/var/lib/tandrel/tandrel.prom
# Checks that neither the metrics file nor a temporary beside it is there.
metrics_gone() {
  local what=$1 left
  left=$(ct find "${METRICS%/*}" -maxdepth 1 \( -name "${METRICS##*/}" -o \
    -name ".${METRICS##*/}.*" \) | tr '\n' ' ')
  if [[ -z $left ]]; then
    ok "$what: no metrics file $METRICS, nor a temporary beside it"
  else
    fail "$what: left: $left"
  fi
}

# Waits up to 10 s for the metrics file to hold the lines that follow (whole
# lines); checks them, and that the file is a regular file of root's with
# mode 0644 and no temporary of its replacement is left beside it, for what
# $1 names.
metrics_has() {
  local what=$1
  shift
  wait_for 10 bash -c 'text=$(nsenter --target "$1" --all cat "$2" 2>/dev/null) || exit 1
    shift 2
    for line; do grep -qxF -- "$line" <<<"$text" || exit 1; done' _ "$leader" "$METRICS" "$@"
  local text stat temps missing=() line
  text=$(ct cat "$METRICS" 2>&1)
  stat=$(ct stat -c '%a %U:%G %F' "$METRICS" 2>&1)
  temps=$(ct find "${METRICS%/*}" -maxdepth 1 -name ".${METRICS##*/}.*" | tr '\n' ' ')
  for line in "$@"; do
    grep -qxF -- "$line" <<<"$text" || missing+=("$line")
  done
  if ((${#missing[@]} == 0)) && [[ $stat == "644 root:root regular file" && -z $temps ]]; then
    ok "$what: $METRICS ($stat) has: $(printf '%s, ' "$@" | sed 's/, $//')"
  else
    fail "$what: $METRICS is '$stat', temporaries beside it: '$temps', lacks: ${missing[*]}; it holds:"
    show <(echo "$text")
  fi
}

# ---------------------------------------------------------------------------
# The shipped, unconfigured start.sh under systemd.
track_unconfigured() {
  echo "== unconfigured: the shipped start.sh (about 100 s)"
  boot tandrel-unconfigured || return
  install_package unconfigured || return
  local mark pid
  mark=$(journal_mark)
  systemctl_ok start "$unit" || return
  pid=$(prop MainPID)
  props_are "unconfigured: started" ActiveState=active SubState=running \
    "StatusText=waiting for the first agent check" NRestarts=0
  echo "   (waiting up to $FIRST_CHECK_WAIT s for the first check)"
  journal_has "$mark" "$FIRST_CHECK_WAIT" \
    '^\[ *[0-9.]+\] [^ ]+ tandrel\[[0-9]+\]: start command not configured yet: put the start of norvane-agent-release into /etc/tandrel/start.sh' \
    "unconfigured: the first check's hint from start.sh" --unit="$unit"
  journal_has "$mark" 10 '唤醒错误 err:  exit status 78$' \
    "unconfigured: the daemon logs the script's failure" --unit="$unit"
  wait_prop 10 StatusText "agent missing, start command failed: exit status 78"
  # The priorities the journal has: the start command's failure is an
  # error; the missing agent a warning; the banner the rest. The script's
  # hint, through logger(1), is a warning of another process.
  journal_has "$mark" 10 '唤醒错误 err:  exit status 78$' \
    "unconfigured: journalctl -p err has the start command's failure" \
    --unit="$unit" --priority=err
  journal_lacks "$mark" 'Tandrel started successfully|检测到norvane-agent-release进程不存在|start command not configured yet' \
    "unconfigured: journalctl -p err has no banner, warning or hint" \
    --unit="$unit" --priority=err
  journal_has "$mark" 10 '\]: \[norvane-agent-daemon\].*Tandrel started successfully' \
    "unconfigured: the plain journal has the banner" --unit="$unit"
  # One of each per check: a later check may have come by now.
  priority_lines_each "unconfigured: the daemon's errors" "$mark" "$pid" err \
    '唤醒错误 err:  exit status 78$'
  priority_lines_each "unconfigured: the daemon's warnings" "$mark" "$pid" warning..warning \
    '检测到norvane-agent-release进程不存在，开始唤醒执行脚本:  sh \.\./start\.sh$'
  # The day's file holds the daemon's lines as the journal has them.
  file_is_journal "unconfigured: the day's file" "$mark" "$pid" 0
  props_are "unconfigured: after the first check the unit stays active" \
    ActiveState=active SubState=running MainPID="$pid" NRestarts=0 \
    "StatusText=agent missing, start command failed: exit status 78"
  poweroff
}

# ---------------------------------------------------------------------------
track_lifecycle() {
  echo "== lifecycle: enable --now, the watchdog, the restart policy, upgrade, remove, purge"
  boot tandrel-lifecycle || return
  install_package lifecycle || return

  # systemd-analyze verify of the installed unit, and no complaint of
  # systemd's about it when it loaded it.
  local out status
  out=$(ct systemd-analyze verify "/usr/lib/systemd/system/$unit" 2>&1)
  status=$?
  if ((status == 0)) && [[ -z $out ]]; then
    ok "verify: systemd-analyze verify /usr/lib/systemd/system/$unit: no finding"
  else
    fail "verify: systemd-analyze verify /usr/lib/systemd/system/$unit (status $status):"
    show <(echo "$out")
  fi
  journal_lacks "" "$unit:" "verify: systemd's own lines about the unit since boot" \
    --identifier=systemd

  enable_now || return
  first_check || return
  watchdog
  restart_policy
  maintainer_scripts
  poweroff
}

agent=
first_pid=
# enable --now with the stand-in's start.sh, which here also prints an empty
# line and one after it, for the comparison of the day's file with the
# journal, and with the metrics file set. The daemon's start is held back
# 12 s by a drop-in that runs it after a sleep (the control): the unit must be
# "activating" all that while, since only READY=1 makes it active.
enable_now() {
  local execstart hold=12
  execstart=$(ct sed -n 's/^ExecStart=//p' "/usr/lib/systemd/system/$unit")
  ct cp "$share/lifecycle-start.sh" /etc/tandrel/start.sh
  ct sh -c "echo metricsFile=$METRICS >>/etc/tandrel/application.properties"
  ct mkdir -p "/run/systemd/system/$unit.d"
  ct sh -c "printf '[Service]\nExecStart=\nExecStart=/bin/sh -c \"sleep $hold; exec $execstart\"\n' \
    >/run/systemd/system/$unit.d/50-delay.conf"
  ct systemctl daemon-reload
  local mark
  mark=$(journal_mark)
  systemctl_ok enable --now --no-block "$unit" || return 1
  if ! wait_prop 5 ActiveState activating; then
    fail "enable --now: the unit is not activating: $(prop ActiveState)"
  fi
  sleep 3
  props_are "enable --now: 3 s into the held-back start, before READY=1" \
    ActiveState=activating SubState=start UnitFileState=enabled
  if ! wait_prop 60 ActiveState active; then
    fail "enable --now: not active within 60 s: $(prop ActiveState)/$(prop SubState)"
    journal_since "$mark" --unit="$unit" | show /dev/stdin
    return 1
  fi
  local started entered
  started=$(prop ExecMainStartTimestampMonotonic)
  entered=$(prop ActiveEnterTimestampMonotonic)
  if ((entered - started >= hold * 1000000)); then
    ok "enable --now: active $(((entered - started) / 1000)) ms after the main process started (held back $hold s)"
  else
    fail "enable --now: active $(((entered - started) / 1000)) ms after the main process started, before the $hold s the start was held back"
  fi
  props_are "enable --now: after READY=1" ActiveState=active SubState=running \
    UnitFileState=enabled "StatusText=waiting for the first agent check"
  journal_has "$mark" 10 '\]: \[norvane-agent-daemon\].*Tandrel started successfully' \
    "enable --now: the daemon's banner" --unit="$unit"
  first_pid=$(prop MainPID)
  metrics_has "enable --now: the metrics file after start-up" \
    'tandrel_checks_total 0' 'tandrel_agent_starts_total{outcome="succeeded"} 0'
  if ct test -L "$wants"; then
    ok "enable --now: $wants is there"
  else
    fail "enable --now: no $wants"
  fi
  ct rm "/run/systemd/system/$unit.d/50-delay.conf"
  ct systemctl daemon-reload
  first_mark=$mark
}

# The first check starts the stand-in agent in the unit's control group.
first_check() {
  echo "   (waiting up to $FIRST_CHECK_WAIT s for the first check)"
  if ! wait_prop "$FIRST_CHECK_WAIT" StatusText "agent was missing, start command succeeded"; then
    fail "first check: StatusText is '$(prop StatusText)' after $FIRST_CHECK_WAIT s"
    journal_since "$first_mark" --unit="$unit" | show /dev/stdin
    return 1
  fi
  props_are "first check" ActiveState=active \
    "StatusText=agent was missing, start command succeeded" NRestarts=0
  journal_has "$first_mark" 10 '唤醒完成:  stand-in agent started, pid [0-9]+' \
    "first check: the start command's output" --unit="$unit"
  agent=$(journal_since "$first_mark" --unit="$unit" |
    sed -nE 's/.*唤醒完成:  stand-in agent started, pid ([0-9]+).*/\1/p' | head -n 1)
  agent_alive "first check" "$agent"
  metrics_has "first check: the metrics file" 'tandrel_checks_total 1' \
    'tandrel_agent_up 0' 'tandrel_agent_starts_total{outcome="succeeded"} 1' \
    'tandrel_agent_starts_total{outcome="failed"} 0'
  # A start that succeeded is no error; the missing agent is a warning.
  priority_lines "first check: the daemon's errors" "$first_mark" "$first_pid" err
  priority_lines "first check: the daemon's warnings" "$first_mark" "$first_pid" \
    warning..warning '检测到norvane-agent-release进程不存在，开始唤醒执行脚本:  sh \.\./start\.sh$'
  file_is_journal "first check: the day's file" "$first_mark" "$first_pid" 2
  # Findings are counted as they come; only a first check that never came
  # stops the container's scenarios.
  return 0
}

# $1 MainPID before: waits for an automatic restart to have happened (a new
# main process, active, the restart counter up by one from $2).
wait_restarted() {
  local before=$1 count=$2 limit=$3
  wait_for "$limit" bash -c '
    s=$(nsenter --target "$1" --all systemctl show --property=ActiveState,MainPID,NRestarts "$2")
    [[ $s == *ActiveState=active* && $s == *NRestarts=$4* && $s != *MainPID=$3$'"'\n'"'* &&
       $s != *MainPID=$3 && $s != *MainPID=0* ]]' _ "$leader" "$unit" "$before" "$((count + 1))"
}

watchdog() {
  echo "-- watchdog: WatchdogSec=5s in a drop-in, then SIGSTOP"
  ct systemctl reset-failed "$unit"
  # LimitCORE=0: the abort leaves no core file in the working directory.
  ct sh -c "printf '[Service]\nWatchdogSec=5s\nLimitCORE=0\n' \
    >/run/systemd/system/$unit.d/50-watchdog.conf"
  ct systemctl daemon-reload
  systemctl_ok restart "$unit" || return
  local pid count mark
  pid=$(prop MainPID)
  count=$(prop NRestarts)
  # Three intervals without a restart: the daemon pings.
  sleep 15
  props_are "watchdog: 15 s (three intervals) later, still the same daemon" \
    WatchdogUSec=5s ActiveState=active MainPID="$pid" NRestarts="$count"
  mark=$(journal_mark)
  ct kill -STOP "$pid"
  if wait_restarted "$pid" "$count" 60; then
    ok "watchdog: the stopped daemon (pid $pid) was replaced by pid $(prop MainPID)"
  else
    fail "watchdog: no restart within 60 s of SIGSTOP: $(ct systemctl show --property=ActiveState,MainPID,NRestarts "$unit" | tr '\n' ' ')"
  fi
  props_are "watchdog: restarted" ActiveState=active NRestarts=$((count + 1))
  journal_has "$mark" 5 "Watchdog timeout \\(limit 5s\\)" "watchdog" --unit="$unit"
  journal_has "$mark" 5 "Killing process $pid \\(tandrel\\) with signal SIGABRT" \
    "watchdog" --unit="$unit"
  journal_has "$mark" 5 "Main process exited, code=(dumped|killed), status=6/ABRT" \
    "watchdog" --unit="$unit"
  journal_has "$mark" 5 "Failed with result 'watchdog'" "watchdog" --unit="$unit"
  agent_alive "watchdog" "$agent"
  ct rm "/run/systemd/system/$unit.d/50-watchdog.conf"
  ct systemctl daemon-reload
}

restart_policy() {
  echo "-- restart policy: SIGKILL, configuration removed, systemctl stop"
  local pid count mark
  ct systemctl reset-failed "$unit"
  pid=$(prop MainPID)
  count=$(prop NRestarts)
  mark=$(journal_mark)
  ct kill -KILL "$pid"
  if wait_restarted "$pid" "$count" 60; then
    ok "SIGKILL: the killed daemon (pid $pid) was replaced by pid $(prop MainPID)"
  else
    fail "SIGKILL: no restart within 60 s: $(ct systemctl show --property=ActiveState,MainPID,NRestarts "$unit" | tr '\n' ' ')"
  fi
  props_are "SIGKILL: restarted" ActiveState=active NRestarts=$((count + 1))
  journal_has "$mark" 5 "Failed with result 'signal'" "SIGKILL" --unit="$unit"
  journal_has "$mark" 5 "Scheduled restart job, restart counter is at $((count + 1))" \
    "SIGKILL" --unit="$unit"
  agent_alive "SIGKILL" "$agent"

  # Without its configuration, the restarted daemon exits with status 1, and
  # the unit stays failed.
  ct systemctl reset-failed "$unit"
  ct mv /etc/tandrel/application.properties /root/application.properties
  pid=$(prop MainPID)
  count=$(prop NRestarts)
  mark=$(journal_mark)
  ct kill -KILL "$pid"
  if ! wait_prop 60 ActiveState failed; then
    fail "configuration removed: the unit is not failed within 60 s: $(prop ActiveState)"
  fi
  props_are "configuration removed: failed" ActiveState=failed Result=exit-code \
    ExecMainCode=1 ExecMainStatus=1 NRestarts=$((count + 1))
  journal_has "$mark" 5 '程序发生致命错误，即将退出: open ./config/application.properties: no such file or directory' \
    "configuration removed" --unit="$unit"
  journal_has "$mark" 5 "Main process exited, code=exited, status=1/FAILURE" \
    "configuration removed" --unit="$unit"
  # The fatal error comes before the log is set up: an error in the journal,
  # and in no day's file.
  journal_has "$mark" 5 '程序发生致命错误，即将退出: open ./config/application.properties: no such file or directory' \
    "configuration removed: journalctl -p err has the fatal error" --unit="$unit" --priority=err
  if ct grep -q '程序发生致命错误' -r "$DAY_LOGS"; then
    fail "configuration removed: the fatal error is in $DAY_LOGS: $(ct grep -r '程序发生致命错误' "$DAY_LOGS")"
  else
    ok "configuration removed: the fatal error is in the journal alone, not in $DAY_LOGS"
  fi
  # RestartSec=10s: a restart would have come by now.
  sleep 16
  props_are "configuration removed: 16 s later, no restart" ActiveState=failed \
    NRestarts=$((count + 1))
  ct mv /root/application.properties /etc/tandrel/application.properties
  ct systemctl reset-failed "$unit"
  systemctl_ok start "$unit"

  # systemctl stop: exit status 0; the agent stays.
  mark=$(journal_mark)
  systemctl_ok stop "$unit"
  props_are "stop" ActiveState=inactive SubState=dead Result=success \
    ExecMainCode=1 ExecMainStatus=0
  journal_has "$mark" 5 'Tandrel 已安全退出。' "stop: the daemon's last line" --unit="$unit"
  journal_has "$mark" 5 'Deactivated successfully' "stop" --unit="$unit"
  # An orderly stop leaves no metrics file, so no alert takes the host for
  # one whose daemon died.
  metrics_gone "stop"
  # Every daemon of this boot so far: not one banner among the errors, though
  # each run that got that far wrote one.
  journal_has "" 5 'Tandrel started successfully' "stop: the banners, at priority info" \
    --unit="$unit" --priority=info..info
  journal_lacks "" 'Tandrel started successfully' "stop: the banners, none in journalctl -p err" \
    --unit="$unit" --priority=err
  agent_alive "stop" "$agent"
}

# Upgrade while running, remove, purge: the maintainer scripts talking to a
# real systemd.
maintainer_scripts() {
  echo "-- maintainer scripts: upgrade while running, remove, purge"
  local pid mark
  ct systemctl reset-failed "$unit"
  systemctl_ok start "$unit"
  pid=$(prop MainPID)
  mark=$(journal_mark)
  apt_ok "upgrade" install "$share/$new_deb"
  local version
  version=$(ct dpkg-query -W -f='${Version}' tandrel)
  if [[ $version == "$new_version" ]]; then
    ok "upgrade: dpkg has tandrel $version"
  else
    fail "upgrade: dpkg has tandrel '$version', expected $new_version"
  fi
  restarted_on_new_binary "upgrade" "$pid" "$new_sum" "$mark"
  agent_alive "upgrade" "$agent"
  # The restart's stop removed the metrics file, its start wrote it anew.
  metrics_has "upgrade: the restarted daemon's metrics file" 'tandrel_checks_total 0'

  # What the operator and the agent leave, which a purge must keep.
  ct sh -c 'echo operator >/etc/tandrel/notes.txt && echo operator >/var/log/tandrel/notes.txt &&
    echo agent >/var/lib/tandrel/agent.out'
  local daylog
  daylog=$(ct sh -c 'ls /var/log/tandrel/' | grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2}\.log$' | head -n 1)
  if [[ -n $daylog ]]; then
    ok "upgrade: the daemon keeps its day's file /var/log/tandrel/$daylog"
  else
    fail "no day's file in /var/log/tandrel"
  fi

  mark=$(journal_mark)
  apt_ok "remove" remove tandrel
  props_are "remove: stopped, unit gone" LoadState=not-found ActiveState=inactive
  journal_has "$mark" 5 "Stopped $unit - Tandrel" "remove: prerm stops the daemon" --unit="$unit"
  agent_alive "remove" "$agent"
  local path
  for path in /usr/bin/tandrel "/usr/lib/systemd/system/$unit" /var/lib/tandrel/work/config; do
    if ct test -e "$path" -o -L "$path"; then
      fail "remove: $path is still there"
    fi
  done
  metrics_gone "remove"
  if ct test -f /etc/tandrel/application.properties -a -f /etc/tandrel/start.sh \
    -a -f "/var/log/tandrel/$daylog"; then
    ok "remove: the conffiles in /etc/tandrel and the day's file stay"
  else
    fail "remove: a conffile or the day's file went"
  fi

  apt_ok "purge" purge tandrel
  local unitfile
  unitfile=$(prop UnitFileState)
  if [[ -z $unitfile ]] && ! ct test -L "$wants"; then
    ok "purge: not enabled any more: $wants is gone"
  else
    fail "purge: still enabled: UnitFileState='$unitfile', $(ct ls -l "$wants" 2>&1)"
  fi
  local left want
  left=$(ct find /etc/tandrel /var/lib/tandrel /var/log/tandrel /etc/systemd \
    /var/lib/systemd/deb-systemd-helper-enabled ! -type d \
    \( -path '*/tandrel/*' -o -name "$unit*" \) -print 2>/dev/null | LC_ALL=C sort)
  want=$'/etc/tandrel/notes.txt\n/var/lib/tandrel/agent.out\n/var/log/tandrel/notes.txt'
  if [[ $left == "$want" ]]; then
    ok "purge leaves only the operator's files: ${want//$'\n'/, }"
  else
    fail "purge leaves other files (< expected, > left):"
    diff <(echo "$want") <(echo "$left") | show /dev/stdin
  fi
}

# ---------------------------------------------------------------------------
unconfigured_job=
cleanup() {
  poweroff
  if [[ -n $unconfigured_job ]]; then
    kill -TERM "$unconfigured_job" 2>/dev/null
    wait "$unconfigured_job"
  fi
}
trap cleanup EXIT
trap 'exit 143' TERM

(
  trap 'poweroff; exit 143' TERM
  track_unconfigured >"$tmp/unconfigured.out" 2>&1
  poweroff
  exit $((failures > 0))
) &
unconfigured_job=$!
track_lifecycle
poweroff
wait "$unconfigured_job"
unconfigured_status=$?
unconfigured_job=
cat "$tmp/unconfigured.out"
failures=$((failures + $(grep -c '^FAIL' "$tmp/unconfigured.out")))
if ((unconfigured_status != 0 && failures == 0)); then
  fail "the unconfigured container's checks ended with status $unconfigured_status"
fi
exit $((failures > 0))
