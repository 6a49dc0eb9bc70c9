#!/usr/bin/env bash
# What the daemon costs its host: memory, threads, descriptors, wake-ups and
# CPU at idle, the cost of one check against the bare probe, and the daily
# cleanup against find. Run by hand, as root, on an otherwise quiet host:
#
#   bench/footprint.sh [--window SECONDS] [--settle SECONDS] [--pairs N]
#                      [--cold-pairs N] [--build-dir DIR]
#                      [--sizes "1000 10000 100000"] [--keep]
#
# It builds the release binary (CMAKE_BUILD_TYPE=Release, the default
# TANDREL_STATIC=ON) and the drivers under bench/ in --build-dir (default
# build-bench in the repository), then runs everything with the plain system
# PATH a service gets (/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:
# /sbin:/bin), so that looking bash up costs what it costs there:
#
# 1. Idle. Starts the daemon in a temporary working directory inside its own
#    process table (unshare --pid --fork --mount-proc), beside a stand-in
#    agent (a sleep whose command line is norvane-agent-release), from a
#    parent shell that holds two extra descriptors (7</dev/null, 9>file) the
#    daemon inherits. No other command line in that table carries the
#    agent's name, or the probe would find it. After --settle seconds
#    (default 100, so the first check has run) it watches the daemon for
#    --window seconds (default 360 = 4 checks) with tandrel_task_watch (see
#    taskWatch.cpp for how wake-ups and CPU of short-lived run threads are
#    counted), then reads VmRSS, VmHWM, Pss (smaps_rollup), the thread count
#    and the open descriptors.
# 2. A start command. Ends the stand-in agent. The next check runs the start
#    command, which records the descriptors of the shell the daemon started
#    (ls -l /proc/$$/fd: the bash -c child itself, not ls, whose own handle
#    on the directory it lists would show up as descriptor 3), prints 50 MiB
#    and starts the stand-in again. Reads VmHWM and the thread count after.
# 3. One check against the bare probe: tandrel_check_cost, in a process table
#    of its own with a stand-in agent, --pairs pairs (default 40) back to
#    back, then --cold-pairs pairs (default 4; 0 skips them) with 20 seconds
#    of rest before every run, as the daemon's checks find the host after
#    idling.
# 4. The daily cleanup against find: tandrel_cleanup_cost on 1 000, 10 000
#    and 100 000 entries (--sizes).
#
# Prints one table, measured figures beside the targets, then the raw
# figures. 1 MB is 1024 kB, the unit /proc counts in. --keep leaves the
# temporary directory (the daemon's working directory and the raw outputs).

set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
window=360
settle=100
pairs=40
cold_pairs=4
build=$repo/build-bench
sizes="1000 10000 100000"
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --window) window=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --cold-pairs) cold_pairs=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--window S] [--settle S] [--pairs N] [--cold-pairs N] [--build-dir D] [--sizes \"N...\"] [--keep]" >&2
       exit 2 ;;
  esac
done

die() { echo "footprint: $*" >&2; exit 1; }
note() { echo "footprint: $*" >&2; }
[ "$(id -u)" = 0 ] || die "run as root (unshare --pid and the kernel's task accounting need it)"

# ---- build ----
note "building the release binary and the drivers in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTANDREL_BENCH=ON \
  -DBUILD_TESTING=OFF >"$build.configure.log" 2>&1 ||
  die "configure failed, see $build.configure.log"
cmake --build "$build" -j2 --target tandrel tandrel_task_watch \
  tandrel_check_cost tandrel_cleanup_cost >"$build.build.log" 2>&1 ||
  die "build failed, see $build.build.log"
bin=$build/tandrel
watch=$build/bench/tandrel_task_watch
checkcost=$build/bench/tandrel_check_cost
cleanupcost=$build/bench/tandrel_cleanup_cost
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

work=$(mktemp -d /tmp/tandrel-bench.XXXXXX)
nspid=""
daemon=""
cleanup() {
  # Only what this script started: the daemon, then the namespace's first
  # process (its end takes every process of that table with it).
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null
  [ -n "$nspid" ] && { kill -KILL "$nspid" 2>/dev/null; wait "$nspid" 2>/dev/null; }
  if [ "$keep" = 1 ]; then note "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The process ids whose parent is $1.
children_of() { ps -o pid= --ppid "$1" | tr -d ' '; }
# The first child of $1 whose command line starts with $2.
child_named() {
  local c
  for c in $(children_of "$1"); do
    if tr '\0' ' ' <"/proc/$c/cmdline" 2>/dev/null | grep -q "^$2"; then
      echo "$c"
      return 0
    fi
  done
  return 1
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
pss_kb() { awk '$1 == "Pss:" {print $2}' "/proc/$1/smaps_rollup"; }
kv() { sed -n "s/^$2=//p" "$1" | head -n 1; }

# ---- 1. idle ----
W=$work/daemon
mkdir -p "$W/config"
# No escapes in the properties format: the backslash reaches bash as is.
cat >"$W/config/application.properties" <<'EOF'
startPath=ls -l /proc/$$/fd > child-fds.txt; head -c 52428800 /dev/zero | tr '\0' x; (exec -a norvane-agent-release sleep 100000) </dev/null >/dev/null 2>&1 &
EOF

note "starting the daemon and a stand-in agent in a process table of their own ($W)"
# The first process of the table runs this script, given as a file: the probe
# greps every command line for the agent's name, so no command line but the
# stand-in's may carry it. It closes everything but 0, 1 and 2, starts the
# stand-in, opens 7 and 9, starts the daemon with them, and waits.
cat >"$work/table.sh" <<'EOF'
for f in /proc/$$/fd/*; do
  n=${f##*/}
  # Not the descriptor bash reads this script from.
  [ "$n" -gt 2 ] && [ "$(readlink "$f")" != "$0" ] && eval "exec $n>&-"
done 2>/dev/null
cd "$1" || exit 1
(exec -a norvane-agent-release sleep 100000) </dev/null >/dev/null 2>&1 &
exec 7</dev/null 9>"$1/extra-fd.txt"
"$2" >daemon.out 2>daemon.err </dev/null &
wait
EOF
unshare --pid --fork --mount-proc bash "$work/table.sh" "$W" "$bin" \
  </dev/null >/dev/null 2>&1 &
unshare_pid=$!
for _ in $(seq 100); do
  nspid=$(children_of "$unshare_pid" | head -n 1)
  [ -n "$nspid" ] && daemon=$(child_named "$nspid" "$bin") && break
  sleep 0.1
done
[ -n "$daemon" ] || die "the daemon did not start"
agent=$(child_named "$nspid" norvane-agent-release) || die "no stand-in agent"
note "daemon pid $daemon, stand-in agent pid $agent; settling for ${settle}s"
sleep "$settle"
[ -d "/proc/$daemon" ] || die "the daemon ended: $(cat "$W/daemon.err")"

hwm_start=$(status_kb "$daemon" VmHWM)
note "watching the daemon for ${window}s"
"$watch" "$daemon" "$window" >"$work/watch.txt" || die "tandrel_task_watch failed"
rss=$(status_kb "$daemon" VmRSS)
hwm_end=$(status_kb "$daemon" VmHWM)
pss=$(pss_kb "$daemon")
threads=$(status_kb "$daemon" Threads)
fd_list=""
own_fds=0 log_fds=0 pipe_fds=0 other_fds=0
for f in $(ls "/proc/$daemon/fd" | sort -n); do
  target=$(readlink "/proc/$daemon/fd/$f")
  case $f in
    7 | 9) fd_list+="$f(inherited) " ; continue ;;
  esac
  own_fds=$((own_fds + 1))
  if [ "$f" -le 2 ]; then
    fd_list+="$f "
  elif [[ $target == "$W"/log/*.log ]]; then
    fd_list+="$f(day's file) "; log_fds=$((log_fds + 1))
  elif [[ $target == pipe:* ]]; then
    fd_list+="$f(pipe) "; pipe_fds=$((pipe_fds + 1))
  else
    fd_list+="$f($target) "; other_fds=$((other_fds + 1))
  fi
done
idle_lines=$(wc -l <"$W/daemon.out")

# ---- 2. a start command that prints 50 MiB ----
note "ending the stand-in agent; waiting for the check that runs the start command"
kill "$agent"
for _ in $(seq 240); do
  grep -q '唤醒完成: ' "$W/daemon.out" 2>/dev/null && break
  sleep 1
done
grep -q '唤醒完成: ' "$W/daemon.out" || die "the start command did not complete"
for _ in $(seq 100); do
  [ "$(status_kb "$daemon" Threads)" = 2 ] && break
  sleep 0.1
done
threads_after_start=$(status_kb "$daemon" Threads)
hwm_after=$(status_kb "$daemon" VmHWM)
rss_after=$(status_kb "$daemon" VmRSS)
# The bytes of output the daemon kept and logged: the "唤醒完成: " entry runs
# from its header to the next header.
kept=$(LC_ALL=C awk '/唤醒完成: /{on=1; sub(/.*唤醒完成:  /, "")} on && /^\[norvane-agent-daemon\]/ && !/唤醒完成/ {on=0} on {n += length($0) + 1} END {print n - 1}' "$W/daemon.out")
child_fds=$(awk 'NR > 1 {printf "%s ", $9}' "$W/child-fds.txt")
child_fd_detail=$(awk 'NR > 1 {printf "%s->%s ", $9, $11}' "$W/child-fds.txt")

note "stopping the daemon"
kill -TERM "$daemon"
for _ in $(seq 100); do [ -d "/proc/$daemon" ] || break; sleep 0.1; done
daemon=""
kill -KILL "$nspid" 2>/dev/null
wait "$unshare_pid" 2>/dev/null
nspid=""

# ---- 3. one check against the bare probe ----
note "one check against the bare probe: $pairs pairs, then $cold_pairs after rests"
cat >"$work/check.sh" <<'EOF'
(exec -a norvane-agent-release sleep 100000) </dev/null >/dev/null 2>&1 &
"$1" "$2" >"$4/check.txt" && { [ "$3" = 0 ] || "$1" "$3" 20000 >"$4/cold.txt"; }
status=$?
kill $!
exit $status
EOF
unshare --pid --fork --mount-proc bash "$work/check.sh" "$checkcost" "$pairs" \
  "$cold_pairs" "$work" || die "tandrel_check_cost failed"

# ---- 4. the daily cleanup against find ----
note "the daily cleanup against find: $sizes entries"
mkdir -p "$work/cleanup"
# shellcheck disable=SC2086
"$cleanupcost" "$work/cleanup" $sizes >"$work/cleanup.txt" || die "tandrel_cleanup_cost failed"

# ---- the table ----
w=$work/watch.txt
c=$work/check.txt
elapsed=$(kv "$w" elapsed_s)
runs=$(kv "$w" exited_threads)
per_run=$((runs > 0 ? runs : 1))
switches=$(kv "$w" switches)
own_cpu=$(kv "$w" own_cpu_ms)

calc() { awk "BEGIN {print $*}"; }
fmt() { LC_ALL=C printf "%.${1}f" "$2"; }
verdict() { if awk "BEGIN {exit !($1)}"; then echo met; else echo MISSED; fi; }
row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4"; }

wakeups_hour=$(calc "$switches * 3600 / $elapsed")
cpu_hour=$(calc "$own_cpu * 3600 / $elapsed")
hwm_growth=$((hwm_after - hwm_end))
after_runs=$(kv "$w" threads_after_runs)

echo
echo "Tandrel footprint, $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "binary: $(stat -c %s "$bin") bytes, $(file -b "$bin" | grep -o 'statically linked\|dynamically linked\|static-pie linked'), CMAKE_BUILD_TYPE=Release"
echo "idle window ${elapsed}s after ${settle}s of settling, agent running: $runs checks"
echo
row "figure" "measured" "target" "verdict"
row "---" "---" "---" "---"
row "resident memory (VmRSS) after settling" "$rss kB" "≤ 1.5 MB (1536 kB)" "$(verdict "$rss <= 1536")"
row "proportional memory (Pss)" "$pss kB" "≤ 1.0 MB (1024 kB)" "$(verdict "$pss <= 1024")"
row "VmHWM over the window" "$hwm_start → $hwm_end kB" "no growth" "$(verdict "$hwm_end <= $hwm_start")"
row "VmHWM after a start command printing 50 MiB" "$hwm_end → $hwm_after kB (+$hwm_growth kB; $kept bytes kept and logged; VmRSS after $rss_after kB)" "growth ≤ the 1 MiB output bound (1024 kB)" "$(verdict "$hwm_growth <= 1024")"
row "threads at idle" "$threads (most $(kv "$w" threads_max) during a check)" "2" "$(verdict "$threads == 2")"
row "threads after every run" "$after_runs after each of the $runs checks; $threads_after_start after the start command" "2" "$(verdict "$after_runs == 2 && $threads_after_start == 2")"
row "descriptors at idle" "$fd_list" "0, 1, 2, the day's file, ≤ 2 of the signal queue" "$(verdict "$own_fds - 3 == $log_fds + $pipe_fds && $log_fds == 1 && $pipe_fds <= 2 && $other_fds == 0")"
row "what a child sees (the start command's shell)" "$child_fd_detail" "0, 1 and 2 only" "$(verdict "\"$child_fds\" == \"0 1 2 \"")"
row "wake-ups per hour at idle" "$(fmt 0 "$wakeups_hour") ($switches in ${elapsed}s = $(fmt 1 "$(calc "$switches / $per_run")") per check: $(kv "$w" exited_switches) on the $runs run threads, $(kv "$w" switches_other_live) on the scheduler, $(kv "$w" switches_main) on main; $(kv "$w" switches_between_checks) between checks)" "≤ 250 (≤ ~6 per check, none between)" "$(verdict "$wakeups_hour <= 250 && $(kv "$w" switches_between_checks) == 0")"
row "daemon's own CPU per hour at idle" "$(fmt 1 "$cpu_hour") ms ($own_cpu ms in ${elapsed}s = $(fmt 3 "$(calc "$own_cpu / $per_run")") ms per check)" "≤ 60 ms" "$(verdict "$cpu_hour <= 60")"
row "children's CPU at idle (the probe)" "$(fmt 1 "$(calc "$(kv "$w" children_cpu_run_ms) / $per_run")") ms per check ($(kv "$w" children_cpu_run_ms) ms run time of $(kv "$w" children_exited) processes over $runs checks; cutime+cstime $(kv "$w" children_cpu_stat_ms) ms)" "—" "—"
row "one check: wall, runner vs bare bash -c" "$(kv "$c" runner_wall_ms) vs $(kv "$c" bare_wall_ms) ms, ratio of medians $(kv "$c" wall_ratio), median of pair ratios $(kv "$c" pair_ratio_median) ($(kv "$c" pairs) pairs)" "≤ 1.02" "$(verdict "$(kv "$c" wall_ratio) <= 1.02")"
row "one check: daemon's own CPU" "$(kv "$c" runner_cpu_ms) ms median, $(kv "$c" runner_cpu_mean_ms) ms mean (bare spawn and wait: $(kv "$c" bare_cpu_ms) ms)" "≤ 0.5 ms" "$(verdict "$(kv "$c" runner_cpu_ms) <= 0.5")"
if [ "$cold_pairs" != 0 ]; then
  k=$work/cold.txt
  row "one check after 20 s of rest: daemon's own CPU" "$(kv "$k" runner_cpu_ms) ms median (bare spawn and wait: $(kv "$k" bare_cpu_ms) ms; wall $(kv "$k" runner_wall_ms) vs $(kv "$k" bare_wall_ms) ms; $(kv "$k" pairs) pairs)" "—" "—"
fi
row "one check: the probe's children's CPU" "$(kv "$c" runner_children_cpu_ms) ms via the runner, $(kv "$c" bare_children_cpu_ms) ms bare (medians)" "—" "—"
while read -r line; do
  n=$(sed -n 's/.*entries=\([0-9]*\).*/\1/p' <<<"$line")
  left=$(sed -n 's/.*left=\([0-9]*\).*/\1/p' <<<"$line")
  ours=$(sed -n 's/.*ours_ms=\([0-9.]*\).*/\1/p' <<<"$line")
  fnd=$(sed -n 's/.*find_ms=\([0-9.]*\).*/\1/p' <<<"$line")
  ratio=$(sed -n 's/.*ratio=\([0-9.]*\).*/\1/p' <<<"$line")
  what="$ours vs $fnd ms, ratio $ratio ($((n - left)) old ones deleted)"
  if [ "$n" = 100000 ]; then
    row "cleanup of $n entries vs find" "$what" "≤ 1.5 × find" "$(verdict "$ratio <= 1.5")"
  else
    row "cleanup of $n entries vs find" "$what" "—" "—"
  fi
done <"$work/cleanup.txt"
echo
echo "idle log lines: $idle_lines (the start-up lines only: checks log nothing while the agent runs)"
echo "raw figures:"
sed 's/^/  watch: /' "$w"
sed 's/^/  check: /' "$c"
[ "$cold_pairs" = 0 ] || sed 's/^/  cold: /' "$work/cold.txt"
sed 's/^/  cleanup: /' "$work/cleanup.txt"
