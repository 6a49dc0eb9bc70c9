#!/usr/bin/env bash
# What the daemon costs its host: memory, threads, descriptors, wake-ups and
# CPU at idle, the cost of one check against the bare probe, and the daily
# cleanup against find; and the unique memory and CPU of other ways to build
# it (other links, and the same links without the hardening flags), side by
# side in the same run. Run by hand, as root, on an otherwise quiet host:
#
#   bench/footprint.sh [--window SECONDS] [--settle SECONDS] [--pairs N]
#                      [--cold-pairs N] [--build-dir DIR]
#                      [--sizes "1000 10000 100000"] [--candidates "NAME..."]
#                      [--metrics-writes N] [--notify] [--tunables TEXT]
#                      [--keep]
#
# It builds the daemon as the package does (the default settings; the
# daemon's flags depend neither on CMAKE_BUILD_TYPE nor on the generator),
# checks that, stripped, it is the package's /usr/bin/tandrel, and builds the
# drivers under bench/ in --build-dir (default build-bench in the repository),
# and each candidate link in a directory of its own beside it (DIR-NAME), then runs
# everything with the plain system PATH a service gets (/usr/local/sbin:
# /usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin), so that looking bash up
# costs what it costs there:
#
# 1. Idle. Starts the daemon in a temporary working directory inside its own
#    process table (unshare --pid --fork --mount-proc), beside a stand-in
#    agent (a sleep whose command line is norvane-agent-release), from a
#    parent shell that holds two extra descriptors (7</dev/null, 9>file) the
#    daemon inherits. No other command line in that table carries the
#    agent's name, or the probe would find it. At the same moment it starts
#    each candidate the same way, each in a table of its own, and a copy of
#    sleep(1), a C program that only sleeps, for reference. After --settle
#    seconds (default 100, so the first check has run) it reads the memory of
#    all of them: USS (Private_Clean + Private_Dirty), Pss and RSS from
#    /proc/PID/smaps_rollup, and counts the processes on the host that map
#    the C library. Then it watches the daemon for --window seconds (default
#    360 = 4 checks) with tandrel_task_watch (see taskWatch.cpp for how
#    wake-ups and CPU of short-lived run threads are counted), and each
#    candidate with a tandrel_task_watch of its own over the same window, so
#    that their CPU per check is measured on the same host at the same time;
#    then it stops the candidates and reads the daemon's VmHWM, thread count
#    and open descriptors.
#    Every program measured runs from a file of its own, so that no two share
#    pages of their program.
# 2. Two start commands. Ends the stand-in agent. The next check runs the
#    start command, which records the descriptors of the shell the daemon
#    started (ls -l /proc/$$/fd: the bash -c child itself, not ls, whose own
#    handle on the directory it lists would show up as descriptor 3), prints
#    50 MiB and starts the stand-in again. Reads VmHWM and the thread count
#    after, ends the stand-in once more, and after the next start command
#    reads the memory again.
# 3. One check against the bare probe: tandrel_check_cost, in a process table
#    of its own with a stand-in agent, --pairs pairs (default 40) back to
#    back, then --cold-pairs pairs (default 4; 0 skips them) with 20 seconds
#    of rest before every run, as the daemon's checks find the host after
#    idling.
# 4. The daily cleanup against find: tandrel_cleanup_cost on 1 000, 10 000
#    and 100 000 entries (--sizes).
# 5. One write of the metrics file: tandrel_metrics_cost, --metrics-writes
#    writes (default 1000) back to back, then 30 after a second of rest each,
#    timed on the writing thread's CPU clock, with its context switches, in
#    the temporary directory (the file system of /tmp), and the same back to
#    back on a tmpfs (/dev/shm), where /run's files live.
#
# The candidates (--candidates picks some, "" none):
#   shipped     a copy of the daemon's own binary, started like every other
#               candidate (quiet start command, no NOTIFY_SOCKET): the row
#               the others are compared with
#   metrics     the same binary, with metricsFile set (metrics.prom in its
#               working directory), which it rewrites after start-up and
#               every check: its USS and wake-ups beside shipped's are what
#               the metrics cost at idle
#   unhardened  TANDREL_HARDEN=OFF: shipped, without the hardening flags
#   static      TANDREL_LINK=static: the portable build
#   static-unhardened
#               TANDREL_LINK=static TANDREL_HARDEN=OFF
#   shared      TANDREL_LINK=shared: the C++ runtime shared too
#   no-pie      position-dependent code (-fno-pie, -no-pie)
#   no-relr     relative relocations unpacked (TANDREL_PACK_RELOCS=OFF)
#   O2          TANDREL_OPTIMIZE=-O2
# (The allocator's settings are no candidate: the daemon makes them itself
# first thing, see platform/allocator.h.)
#
# --notify runs the daemon as a service manager would with a watchdog: with
# NOTIFY_SOCKET naming a datagram socket that tandrel_notify_sink binds and
# drains, and WATCHDOG_USEC=180000000 (3 minutes). The table then counts the
# datagrams the daemon sent. --tunables sets GLIBC_TUNABLES for the daemon.
#
# Prints one table, measured figures beside the targets, the candidates'
# table, then the raw figures, the daemon's mappings among them. 1 MB is
# 1024 kB, the unit /proc counts in. --keep leaves the temporary directory
# (the working directories and the raw outputs).

set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
window=360
settle=100
pairs=40
cold_pairs=4
build=$repo/build-bench
sizes="1000 10000 100000"
candidates="shipped metrics unhardened static static-unhardened shared no-pie no-relr O2"
metrics_writes=1000
notify=0
tunables=""
keep=0
usage="usage: $0 [--window S] [--settle S] [--pairs N] [--cold-pairs N] [--build-dir D] [--sizes \"N...\"] [--candidates \"NAME...\"] [--metrics-writes N] [--notify] [--tunables TEXT] [--keep]"
while [ $# -gt 0 ]; do
  case $1 in
    --window) window=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --cold-pairs) cold_pairs=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --candidates) candidates=$2; shift 2 ;;
    --metrics-writes) metrics_writes=$2; shift 2 ;;
    --notify) notify=1; shift ;;
    --tunables) tunables=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

die() { echo "footprint: $*" >&2; exit 1; }
note() { echo "footprint: $*" >&2; }
[ "$(id -u)" = 0 ] || die "run as root (unshare --pid and the kernel's task accounting need it)"

# ---- build ----
note "building the daemon and the drivers in $build"
cmake -S "$repo" -B "$build" -DTANDREL_BENCH=ON -DBUILD_TESTING=OFF \
  >"$build.configure.log" 2>&1 ||
  die "configure failed, see $build.configure.log"
cmake --build "$build" -j2 --target tandrel tandrel_docs tandrel_task_watch \
  tandrel_check_cost tandrel_cleanup_cost tandrel_metrics_cost tandrel_notify_sink \
  >"$build.build.log" 2>&1 ||
  die "build failed, see $build.build.log"
bin=$build/tandrel
# What is measured is what is shipped: the package made from this build (as
# the README's Installing commands make it) holds this daemon, stripped.
rm -rf "$build/pkg"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/pkg" >"$build.cpack.log" 2>&1 &&
  dpkg-deb -x "$build"/pkg/tandrel_*.deb "$build/pkg/root" ||
  die "the package could not be made, see $build.cpack.log"
strip -o "$build/pkg/stripped" "$bin" &&
  cmp -s "$build/pkg/stripped" "$build/pkg/root/usr/bin/tandrel" ||
  die "$bin, stripped, is not the package's /usr/bin/tandrel"
watch=$build/bench/tandrel_task_watch
checkcost=$build/bench/tandrel_check_cost
cleanupcost=$build/bench/tandrel_cleanup_cost
metricscost=$build/bench/tandrel_metrics_cost
sink=$build/bench/tandrel_notify_sink
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# The settings each candidate is configured with, beside the defaults.
candidate_args() {
  case $1 in
    shipped | metrics) echo "" ;;
    unhardened) echo "-DTANDREL_HARDEN=OFF" ;;
    static) echo "-DTANDREL_LINK=static" ;;
    static-unhardened) echo "-DTANDREL_LINK=static -DTANDREL_HARDEN=OFF" ;;
    shared) echo "-DTANDREL_LINK=shared" ;;
    no-pie) echo "-DCMAKE_CXX_FLAGS=-fno-pie -DCMAKE_EXE_LINKER_FLAGS=-no-pie" ;;
    no-relr) echo "-DTANDREL_PACK_RELOCS=OFF" ;;
    O2) echo "-DTANDREL_OPTIMIZE=-O2" ;;
    *) return 1 ;;
  esac
}
candidate_what() {
  case $1 in
    shipped) echo "a copy of the daemon above, started like the candidates" ;;
    metrics) echo "shipped, with metricsFile set: the file rewritten after every check" ;;
    unhardened) echo "shipped, but without the hardening flags" ;;
    static) echo "static C library and C++ runtime (the portable build)" ;;
    static-unhardened) echo "static, but without the hardening flags" ;;
    shared) echo "shared C library and C++ runtime" ;;
    no-pie) echo "shipped, but position-dependent (-no-pie)" ;;
    no-relr) echo "shipped, but relative relocations unpacked (no DT_RELR)" ;;
    O2) echo "shipped, but -O2 instead of -Os" ;;
  esac
}
for cand in $candidates; do
  args=$(candidate_args "$cand") || die "unknown candidate: $cand"
  case $cand in shipped | metrics) continue ;; esac
  note "building candidate $cand in $build-$cand"
  # shellcheck disable=SC2086
  cmake -S "$repo" -B "$build-$cand" -DBUILD_TESTING=OFF $args \
    >"$build-$cand.configure.log" 2>&1 ||
    die "configure of $cand failed, see $build-$cand.configure.log"
  cmake --build "$build-$cand" -j2 --target tandrel >"$build-$cand.build.log" 2>&1 ||
    die "build of $cand failed, see $build-$cand.build.log"
done
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

work=$(mktemp -d /tmp/tandrel-bench.XXXXXX)
nspid=""
daemon=""
sinkpid=""
refpid=""
declare -A cand_ns cand_pid
stop_candidates() {
  local cand
  for cand in "${!cand_pid[@]}"; do kill -TERM "${cand_pid[$cand]}" 2>/dev/null; done
  for cand in "${!cand_ns[@]}"; do
    kill -KILL "${cand_ns[$cand]}" 2>/dev/null
    wait "${cand_ns[$cand]}" 2>/dev/null
  done
  cand_pid=()
  cand_ns=()
  [ -n "$refpid" ] && { kill -TERM "$refpid" 2>/dev/null; wait "$refpid" 2>/dev/null; }
  refpid=""
}
cleanup() {
  # Only what this script started: the daemon, then the namespace's first
  # process (its end takes every process of that table with it), the same
  # for each candidate, the reference sleep and the notification sink.
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null
  [ -n "$nspid" ] && { kill -KILL "$nspid" 2>/dev/null; wait "$nspid" 2>/dev/null; }
  stop_candidates
  [ -n "$sinkpid" ] && { kill -TERM "$sinkpid" 2>/dev/null; wait "$sinkpid" 2>/dev/null; }
  if [ "$keep" = 1 ]; then note "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The process ids whose parent is $1.
children_of() { ps -o pid= --ppid "$1" | tr -d ' '; }
# The first child of $1 whose command line starts with $2.
child_named() {
  local c
  for c in $(children_of "$1"); do
    if tr '\0' ' ' 2>/dev/null <"/proc/$c/cmdline" | grep -q "^$2"; then
      echo "$c"
      return 0
    fi
  done
  return 1
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# "USS Private_Clean Private_Dirty Pss RSS" of process $1, in kB.
memory_of() {
  awk '$1 == "Rss:" {r = $2} $1 == "Pss:" {p = $2}
       $1 == "Private_Clean:" {c = $2} $1 == "Private_Dirty:" {d = $2}
       END {print c + d, c, d, p, r}' "/proc/$1/smaps_rollup"
}
# The processes on the host that map the C library.
libc_mappers() { grep -l 'libc\.so\.6' /proc/[0-9]*/maps 2>/dev/null | wc -l; }
# "SIZE bytes stripped, LINK[, hardened]" of program $1: hardened when it
# calls fortified functions (__*_chk) and, linked dynamically, binds now.
binary_of() {
  local needed size hardened=""
  strip -o "$work/stripped" "$1" && size=$(stat -c %s "$work/stripped")
  rm -f "$work/stripped"
  needed=$(LC_ALL=C readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  # Whole outputs first: grep -q ends early, and pipefail would count the
  # writer's broken pipe as a failure.
  local symbols dynamic
  symbols=$(LC_ALL=C nm "$1" 2>/dev/null)
  dynamic=$(LC_ALL=C readelf -d "$1" 2>/dev/null)
  if [ -n "$(grep -E ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" | grep -v __stack_chk_fail)" ]; then
    hardened=", hardened"
  fi
  if LC_ALL=C readelf -lW "$1" | grep -q 'INTERP'; then
    grep -q BIND_NOW <<<"$dynamic" || hardened=""
    echo "$size bytes stripped, $(LC_ALL=C readelf -h "$1" | grep -q 'DYN' && echo PIE || echo position-dependent)$hardened, needs ${needed% }"
  else
    echo "$size bytes stripped, static$hardened"
  fi
}
# The mappings of process $1 that hold unique pages: start, permissions, size,
# USS (clean + dirty) and what is mapped.
unique_mappings() {
  local line start end perms name size clean=0 dirty=0 have=0
  flush() {
    if ((have && clean + dirty > 0)); then
      printf '%s %s %6d kB  USS %4d kB (clean %4d, dirty %4d)  %s\n' \
        "$start" "$perms" "$size" $((clean + dirty)) "$clean" "$dirty" "$name"
    fi
  }
  while read -r line; do
    if [[ $line =~ ^([0-9a-f]+)-([0-9a-f]+)\ ([rwxps-]+)\ [^\ ]+\ [^\ ]+\ [^\ ]+\ *(.*)$ ]]; then
      flush
      start=${BASH_REMATCH[1]}
      end=${BASH_REMATCH[2]}
      perms=${BASH_REMATCH[3]}
      name=${BASH_REMATCH[4]:-[anonymous]}
      size=$(((16#$end - 16#$start) / 1024))
      clean=0 dirty=0 have=1
    elif [[ $line =~ ^Private_Clean:\ +([0-9]+) ]]; then
      clean=${BASH_REMATCH[1]}
    elif [[ $line =~ ^Private_Dirty:\ +([0-9]+) ]]; then
      dirty=${BASH_REMATCH[1]}
    fi
  done <"$1"
  flush
}
kv() { sed -n "s/^$2=//p" "$1" | head -n 1; }

# The first process of a table runs this script, given as a file: the probe
# greps every command line for the agent's name, so no command line but the
# stand-in's may carry it. It closes everything but 0, 1 and 2, starts the
# stand-in, opens 7 and 9, starts the program given after the working
# directory with them, and waits.
cat >"$work/table.sh" <<'EOF'
for f in /proc/$$/fd/*; do
  n=${f##*/}
  # Not the descriptor bash reads this script from.
  [ "$n" -gt 2 ] && [ "$(readlink "$f")" != "$0" ] && eval "exec $n>&-"
done 2>/dev/null
cd "$1" || exit 1
shift
(exec -a norvane-agent-release sleep 100000) </dev/null >/dev/null 2>&1 &
exec 7</dev/null 9>"$PWD/extra-fd.txt"
"$@" >daemon.out 2>daemon.err </dev/null &
wait
EOF
# Starts program $3, with the environment entries after it, in working
# directory $2 configured by properties file $1, in a process table of its own
# beside a stand-in agent; sets table_pid (the table's first process),
# table_unshare and program_pid.
start_in_table() {
  local dir=$2 program=$3 unshare_pid
  mkdir -p "$dir/config"
  cp "$1" "$dir/config/application.properties"
  shift 3
  unshare --pid --fork --mount-proc bash "$work/table.sh" "$dir" \
    env "$@" "$program" </dev/null >/dev/null 2>&1 &
  unshare_pid=$!
  table_pid="" program_pid=""
  for _ in $(seq 100); do
    table_pid=$(children_of "$unshare_pid" | head -n 1)
    [ -n "$table_pid" ] && program_pid=$(child_named "$table_pid" "$program") && break
    sleep 0.1
  done
  if [ -z "$program_pid" ]; then
    # The table's first process: its end takes the table with it.
    [ -n "$table_pid" ] && kill -KILL "$table_pid" 2>/dev/null
    kill -KILL "$unshare_pid" 2>/dev/null
    die "$program did not start in $dir"
  fi
  table_unshare=$unshare_pid
}

# ---- 1. idle ----
W=$work/daemon
# No escapes in the properties format: the backslash reaches bash as is.
cat >"$work/noisy.properties" <<'EOF'
startPath=ls -l /proc/$$/fd > child-fds.txt; head -c 52428800 /dev/zero | tr '\0' x; (exec -a norvane-agent-release sleep 100000) </dev/null >/dev/null 2>&1 &
EOF
printf 'startPath=true\n' >"$work/quiet.properties"
printf 'startPath=true\nmetricsFile=metrics.prom\n' >"$work/metrics.properties"

daemon_env=()
[ -n "$tunables" ] && daemon_env+=("GLIBC_TUNABLES=$tunables")
if [ "$notify" = 1 ]; then
  "$sink" "$work/notify.sock" >"$work/notify.txt" 2>"$work/notify.err" &
  sinkpid=$!
  for _ in $(seq 50); do [ -S "$work/notify.sock" ] && break; sleep 0.1; done
  [ -S "$work/notify.sock" ] || die "tandrel_notify_sink did not bind: $(cat "$work/notify.err")"
  daemon_env+=("NOTIFY_SOCKET=$work/notify.sock" "WATCHDOG_USEC=180000000")
fi

note "starting the daemon and a stand-in agent in a process table of their own ($W)"
start_in_table "$work/noisy.properties" "$W" "$bin" "${daemon_env[@]}"
nspid=$table_pid daemon=$program_pid unshare_pid=$table_unshare
agent=$(child_named "$nspid" norvane-agent-release) || die "no stand-in agent"

# The program of candidate $1.
candidate_file() {
  case $1 in
    shipped | metrics) echo "$build/tandrel" ;;
    *) echo "$build-$1/tandrel" ;;
  esac
}
for cand in $candidates; do
  # A file of its own, so that it shares no pages with the daemon's.
  cp "$(candidate_file "$cand")" "$work/tandrel-$cand"
  properties=$work/quiet.properties
  [ "$cand" = metrics ] && properties=$work/metrics.properties
  start_in_table "$properties" "$work/candidate-$cand" "$work/tandrel-$cand"
  cand_ns[$cand]=$table_pid
  cand_pid[$cand]=$program_pid
done
# A C program that only sleeps, from a file of its own.
cp "$(command -v sleep)" "$work/sleep-reference"
"$work/sleep-reference" 100000 </dev/null >/dev/null 2>&1 &
refpid=$!

note "daemon pid $daemon, stand-in agent pid $agent, candidates: ${candidates:-none}; settling for ${settle}s"
sleep "$settle"
[ -d "/proc/$daemon" ] || die "the daemon ended: $(cat "$W/daemon.err")"
libc_maps=$(libc_mappers)
read -r uss uss_clean uss_dirty pss rss < <(memory_of "$daemon")
cp "/proc/$daemon/smaps" "$work/daemon.smaps"
declare -A cand_mem
for cand in $candidates; do
  [ -d "/proc/${cand_pid[$cand]}" ] ||
    die "candidate $cand ended: $(cat "$work/candidate-$cand/daemon.err")"
  cand_mem[$cand]=$(memory_of "${cand_pid[$cand]}")
  cp "/proc/${cand_pid[$cand]}/smaps" "$work/candidate-$cand.smaps"
done
ref_mem=$(memory_of "$refpid")

hwm_start=$(status_kb "$daemon" VmHWM)
notify_before=0
[ "$notify" = 1 ] && notify_before=$(wc -l <"$work/notify.txt")
metrics_checks_before=""
[ -f "$work/candidate-metrics/metrics.prom" ] &&
  metrics_checks_before=$(sed -n 's/^tandrel_checks_total //p' "$work/candidate-metrics/metrics.prom")
note "watching the daemon and the candidates for ${window}s"
declare -A cand_watch
for cand in $candidates; do
  "$watch" "${cand_pid[$cand]}" "$window" >"$work/candidate-$cand.watch" &
  cand_watch[$cand]=$!
done
"$watch" "$daemon" "$window" >"$work/watch.txt" || die "tandrel_task_watch failed"
for cand in $candidates; do
  wait "${cand_watch[$cand]}" || die "tandrel_task_watch failed on candidate $cand"
done
metrics_checks_after=""
[ -f "$work/candidate-metrics/metrics.prom" ] &&
  metrics_checks_after=$(sed -n 's/^tandrel_checks_total //p' "$work/candidate-metrics/metrics.prom")
note "stopping the candidates"
stop_candidates
notify_window=0
[ "$notify" = 1 ] && notify_window=$(($(wc -l <"$work/notify.txt") - notify_before))
hwm_end=$(status_kb "$daemon" VmHWM)
threads=$(status_kb "$daemon" Threads)
fd_list=""
own_fds=0 log_fds=0 pipe_fds=0 lock_fds=0 other_fds=0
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
  elif [[ $target == "$W" ]]; then
    # The working directory itself, which the daemon holds locked so that no
    # second daemon starts there.
    fd_list+="$f(working directory's lock) "; lock_fds=$((lock_fds + 1))
  else
    fd_list+="$f($target) "; other_fds=$((other_fds + 1))
  fi
done
idle_lines=$(wc -l <"$W/daemon.out")

# ---- 2. two start commands that print 50 MiB each ----
# Ends the stand-in agent $1 and waits for the check that runs the start
# command the $2th time, and for its run thread to end.
start_command() {
  kill "$1"
  for _ in $(seq 240); do
    [ "$(grep -c '唤醒完成: ' "$W/daemon.out")" -ge "$2" ] && break
    sleep 1
  done
  [ "$(grep -c '唤醒完成: ' "$W/daemon.out")" -ge "$2" ] ||
    die "start command $2 did not complete"
  for _ in $(seq 100); do
    [ "$(status_kb "$daemon" Threads)" = 2 ] && break
    sleep 0.1
  done
}
note "ending the stand-in agent; waiting for the check that runs the start command"
start_command "$agent" 1
threads_after_start=$(status_kb "$daemon" Threads)
hwm_after=$(status_kb "$daemon" VmHWM)
rss_after=$(status_kb "$daemon" VmRSS)
# The bytes of output the daemon kept and logged: the "唤醒完成: " entry runs
# from its header to the next header.
kept=$(LC_ALL=C awk '/唤醒完成: /{on=1; sub(/.*唤醒完成:  /, "")} on && /^\[norvane-agent-daemon\]/ && !/唤醒完成/ {on=0} on {n += length($0) + 1} END {print n - 1}' "$W/daemon.out")
child_fds=$(awk 'NR > 1 {printf "%s ", $9}' "$W/child-fds.txt")
child_fd_detail=$(awk 'NR > 1 {printf "%s->%s ", $9, $11}' "$W/child-fds.txt")

note "ending the stand-in the start command started; waiting for the second start command"
agent=""
for _ in $(seq 100); do
  agent=$(child_named "$nspid" norvane-agent-release) && break
  sleep 0.1
done
[ -n "$agent" ] || die "the start command started no stand-in agent"
start_command "$agent" 2
threads_after_second=$(status_kb "$daemon" Threads)
read -r uss2 uss2_clean uss2_dirty pss2 rss2 < <(memory_of "$daemon")
hwm_second=$(status_kb "$daemon" VmHWM)
cp "/proc/$daemon/smaps" "$work/daemon-after-starts.smaps"

note "stopping the daemon"
kill -TERM "$daemon"
for _ in $(seq 100); do [ -d "/proc/$daemon" ] || break; sleep 0.1; done
daemon=""
kill -KILL "$nspid" 2>/dev/null
wait "$unshare_pid" 2>/dev/null
nspid=""
if [ "$notify" = 1 ]; then
  sleep 0.5
  kill -TERM "$sinkpid"
  wait "$sinkpid" 2>/dev/null
  sinkpid=""
fi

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

# ---- 5. one write of the metrics file ----
note "one write of the metrics file: $metrics_writes back to back, then 30 after a second of rest each"
mkdir -p "$work/metrics"
"$metricscost" "$work/metrics" "$metrics_writes" >"$work/metrics.txt" &&
  "$metricscost" "$work/metrics" 30 1000 >"$work/metrics-cold.txt" ||
  die "tandrel_metrics_cost failed: $(cat "$work/metrics.txt" "$work/metrics-cold.txt" 2>/dev/null)"
# findmnt names ext4 as such; stat -f says ext2/ext3 for all three.
metrics_fs=$(findmnt -n -o FSTYPE --target "$work/metrics" 2>/dev/null ||
  stat -f -c %T "$work/metrics")
shm_fs=$(stat -f -c %T /dev/shm 2>/dev/null)
: >"$work/metrics-tmpfs.txt"
if [ "$shm_fs" = tmpfs ]; then
  shm=$(mktemp -d /dev/shm/tandrel-bench.XXXXXX)
  "$metricscost" "$shm" "$metrics_writes" >"$work/metrics-tmpfs.txt"
  status=$?
  rm -rf "$shm"
  [ "$status" = 0 ] || die "tandrel_metrics_cost failed on $shm: $(cat "$work/metrics-tmpfs.txt")"
fi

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
echo "Tandrel footprint, $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr), $(nproc) CPUs, load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "daemon: $(binary_of "$bin"); TANDREL_LINK=$(cache TANDREL_LINK), $(cache TANDREL_OPTIMIZE), TANDREL_PACK_RELOCS=$(cache TANDREL_PACK_RELOCS), TANDREL_HARDEN=$(cache TANDREL_HARDEN)${tunables:+; GLIBC_TUNABLES=$tunables}$([ "$notify" = 1 ] && echo "; NOTIFY_SOCKET and WATCHDOG_USEC=180000000 set")"
echo "idle window ${elapsed}s after ${settle}s of settling, agent running: $runs checks; $libc_maps processes mapped the C library when the memory was read"
echo
row "figure" "measured" "target" "verdict"
row "---" "---" "---" "---"
row "unique memory (USS) at idle, after the first check" "$uss kB (Private_Clean $uss_clean + Private_Dirty $uss_dirty; Pss $pss kB, RSS $rss kB)" "≤ 400 kB" "$(verdict "$uss <= 400")"
row "unique memory (USS), stretch" "$uss kB" "≤ 250 kB" "$(verdict "$uss <= 250")"
row "VmHWM over the window" "$hwm_start → $hwm_end kB" "no growth" "$(verdict "$hwm_end <= $hwm_start")"
row "VmHWM after a start command printing 50 MiB" "$hwm_end → $hwm_after kB (+$hwm_growth kB; $kept bytes kept and logged; VmRSS after $rss_after kB)" "growth ≤ the 1 MiB output bound (1024 kB)" "$(verdict "$hwm_growth <= 1024")"
row "unique memory (USS) after a second such start command" "$uss2 kB (Private_Clean $uss2_clean + Private_Dirty $uss2_dirty; Pss $pss2 kB, RSS $rss2 kB; VmHWM $hwm_second kB)" "≤ 400 kB, as at idle" "$(verdict "$uss2 <= 400")"
row "threads at idle" "$threads (most $(kv "$w" threads_max) during a check)" "2" "$(verdict "$threads == 2")"
row "threads after every run" "$after_runs after each of the $runs checks; $threads_after_start and $threads_after_second after the start commands" "2" "$(verdict "$after_runs == 2 && $threads_after_start == 2 && $threads_after_second == 2")"
row "descriptors at idle" "$fd_list" "0, 1, 2, the day's file, ≤ 2 of the signal queue, the working directory's lock" "$(verdict "$own_fds - 3 == $log_fds + $pipe_fds + $lock_fds && $log_fds == 1 && $pipe_fds <= 2 && $lock_fds == 1 && $other_fds == 0")"
row "what a child sees (the start command's shell)" "$child_fd_detail" "0, 1 and 2 only" "$(verdict "\"$child_fds\" == \"0 1 2 \"")"
row "wake-ups per hour at idle" "$(fmt 0 "$wakeups_hour") ($switches in ${elapsed}s = $(fmt 1 "$(calc "$switches / $per_run")") per check: $(kv "$w" exited_switches) on the $runs run threads, $(kv "$w" switches_other_live) on the scheduler, $(kv "$w" switches_main) on main; $(kv "$w" switches_between_checks) between checks)" "≤ 250 (≤ ~6 per check, none between)" "$(verdict "$wakeups_hour <= 250 && $(kv "$w" switches_between_checks) == 0")"
row "daemon's own CPU per hour at idle" "$(fmt 1 "$cpu_hour") ms ($own_cpu ms in ${elapsed}s = $(fmt 3 "$(calc "$own_cpu / $per_run")") ms per check, of which the run threads $(fmt 3 "$(calc "$(kv "$w" exited_cpu_ms) / $per_run")") ms)" "≤ 60 ms" "$(verdict "$cpu_hour <= 60")"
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
# Metrics on (the metrics candidate) beside off (shipped), both started and
# watched together with the daemon above.
if [[ " $candidates " == *" metrics "* && " $candidates " == *" shipped "* ]]; then
  read -r uss_on _ <<<"${cand_mem[metrics]}"
  read -r uss_off _ <<<"${cand_mem[shipped]}"
  won=$work/candidate-metrics.watch woff=$work/candidate-shipped.watch
  checks_on=$(kv "$won" exited_threads) checks_off=$(kv "$woff" exited_threads)
  sw_on=$(kv "$won" switches) sw_off=$(kv "$woff" switches)
  per_on=$(calc "$sw_on / ($checks_on > 0 ? $checks_on : 1)")
  per_off=$(calc "$sw_off / ($checks_off > 0 ? $checks_off : 1)")
  between_on=$(kv "$won" switches_between_checks) between_off=$(kv "$woff" switches_between_checks)
  row "unique memory (USS) with metricsFile set, beside without" "$uss_on kB vs $uss_off kB ($((uss_on - uss_off)) kB more; the file's tandrel_checks_total ${metrics_checks_before:-missing} → ${metrics_checks_after:-missing} over the window)" "≤ 400 kB" "$(verdict "$uss_on <= 400")"
  row "wake-ups with metricsFile set, beside without" "$sw_on vs $sw_off in ${elapsed}s over $checks_on vs $checks_off checks = $(fmt 1 "$per_on") vs $(fmt 1 "$per_off") per check; $between_on vs $between_off between checks" "none added: no more per check, none between" "$(verdict "$per_on <= $per_off && $between_on == 0")"
fi
m=$work/metrics.txt mc=$work/metrics-cold.txt mt=$work/metrics-tmpfs.txt
row "one write of the metrics file ($metrics_fs): its own CPU" "$(kv "$m" cpu_us_median) µs median, $(kv "$m" cpu_us_mean) µs mean, $(kv "$m" cpu_us_p90) µs 90th percentile ($(kv "$m" writes) writes back to back; wall $(kv "$m" wall_us_median) µs median; $(kv "$m" file_bytes) bytes, mode $(kv "$m" file_mode)); after 1 s rests: $(kv "$mc" cpu_us_median) µs median ($(kv "$mc" writes) writes)" "—" "—"
row "one write of the metrics file ($metrics_fs): context switches of the writing thread" "$(kv "$m" voluntary_switches) voluntary, $(kv "$m" involuntary_switches) involuntary in $(kv "$m" writes) writes back to back; $(kv "$mc" voluntary_switches) and $(kv "$mc" involuntary_switches) in $(kv "$mc" writes) after 1 s rests" "—" "—"
if [ -s "$mt" ]; then
  row "one write of the metrics file (tmpfs): its own CPU and context switches" "$(kv "$mt" cpu_us_median) µs median, $(kv "$mt" cpu_us_p90) µs 90th percentile; $(kv "$mt" voluntary_switches) voluntary, $(kv "$mt" involuntary_switches) involuntary switches in $(kv "$mt" writes) writes back to back" "—" "—"
fi
if [ "$notify" = 1 ]; then
  # A datagram's fields are KEY=value lines, shown on one line; a value
  # (STATUS's) may hold spaces, so only words that start a KEY= count.
  kinds=$(awk '{for (i = 2; i <= NF; i++) if ($i ~ /^[A-Z_]+=/) {split($i, kv, "="); n[kv[1]]++}} END {for (k in n) {printf "%s%s ×%d", sep, k, n[k]; sep = ", "}}' "$work/notify.txt")
  row "datagrams to NOTIFY_SOCKET (WATCHDOG_USEC=180000000)" "$(wc -l <"$work/notify.txt") in the run${kinds:+ ($kinds)}; $notify_window in the idle window" "—" "—"
fi
echo
echo "Candidates, idle after their first check, started and read together with the daemon above (USS = Private_Clean + Private_Dirty), each watched over the same window (own CPU per hour at idle, ≤ 60 ms):"
echo
printf '| %s | %s | %s | %s | %s | %s | %s |\n' "build" "USS" "Pss" "RSS" "own CPU per hour" "wake-ups per check (between checks)" "binary"
printf '| %s | %s | %s | %s | %s | %s | %s |\n' "---" "---" "---" "---" "---" "---" "---"
# build, program file, memory figures, tandrel_task_watch output or "".
cand_row() {
  local what=$1 file=$2 u c d p r cpu="—" wakeups="—"
  read -r u c d p r <<<"$3"
  if [ -n "$4" ]; then
    local ms secs checks
    ms=$(kv "$4" own_cpu_ms) secs=$(kv "$4" elapsed_s) checks=$(kv "$4" exited_threads)
    cpu="$(fmt 1 "$(calc "$ms * 3600 / $secs")") ms ($(fmt 3 "$(calc "$ms / ($checks > 0 ? $checks : 1)")") ms per check)"
    wakeups="$(fmt 1 "$(calc "$(kv "$4" switches) / ($checks > 0 ? $checks : 1)")") ($(kv "$4" switches_between_checks))"
  fi
  printf '| %s | %s kB (%s + %s) | %s kB | %s kB | %s | %s | %s |\n' "$what" "$u" "$c" "$d" "$p" "$r" "$cpu" "$wakeups" "$(binary_of "$file")"
}
cand_row "the daemon above: shared C library, static C++ runtime, PIE with DT_RELR, -Os, hardened" "$bin" "$uss $uss_clean $uss_dirty $pss $rss" "$w"
for cand in $candidates; do
  cand_row "$cand: $(candidate_what "$cand")" "$(candidate_file "$cand")" "${cand_mem[$cand]}" "$work/candidate-$cand.watch"
done
cand_row "reference: sleep(1), a C program that only sleeps" "$(command -v sleep)" "$ref_mem" ""
echo
echo "idle log lines: $idle_lines (the start-up lines only: checks log nothing while the agent runs)"
echo "raw figures:"
sed 's/^/  watch: /' "$w"
sed 's/^/  check: /' "$c"
[ "$cold_pairs" = 0 ] || sed 's/^/  cold: /' "$work/cold.txt"
sed 's/^/  cleanup: /' "$work/cleanup.txt"
sed 's/^/  metrics: /' "$work/metrics.txt"
sed 's/^/  metrics after rests: /' "$work/metrics-cold.txt"
sed 's/^/  metrics on tmpfs: /' "$work/metrics-tmpfs.txt"
[[ " $candidates " == *" metrics "* ]] &&
  sed 's/^/  metrics candidate watch: /' "$work/candidate-metrics.watch"
echo "the daemon's mappings with unique pages, idle after the first check:"
unique_mappings "$work/daemon.smaps" | sed 's/^/  /'
echo "the same after the second start command:"
unique_mappings "$work/daemon-after-starts.smaps" | sed 's/^/  /'
if [ "$notify" = 1 ]; then sed 's/^/  notify: /' "$work/notify.txt"; fi
