#!/usr/bin/env bash
# What a check costs the daemon itself, and what its start-up costs, counted
# in instructions: figures that do not depend on how loaded the host is, as
# CPU time on a shared machine does. Run by hand (it is not a test):
#
#   bench/instructions.sh [--short K1] [--long K2] [--repeat R]
#                         [--configs "NAME..."] [--build-dir DIR]
#                         [--source DIR] [--breakdown N] [--keep]
#
# It builds the daemon as the package does (the default settings, in
# --build-dir, default build-bench in the repository, with -DTANDREL_BENCH=ON
# for the bare program below), and runs the real daemon under valgrind's
# callgrind, which counts every instruction the daemon's own process runs,
# all its threads together; its children (bash and the probe's programs, the
# start command) are not traced, so they count for nothing.
#
# A check comes every 90 s of real time, so a check's cost is measured by
# difference: for each configuration, R pairs of daemons (--repeat, default
# 3) start side by side; one of each pair is stopped (SIGTERM) after K1
# checks (--short, default 2), the other after K2 (--long, default 6), each
# 45 s after its K-th check, and both are counted from exec to exit. Their
# difference divided by K2 - K1 is the cost of one check in the steady
# state: the first checks (the first thread's stack, code and data touched
# for the first time, what the daemon prepares at its first check) are in
# both runs and drop out, and so do start-up and stop. Every configuration's
# runs go side by side, so the whole takes about K2 * 90 + 60 s. The spread
# printed is (largest - smallest) / median over the R pairs.
#
# Start-up is counted in the same runs, from exec to the banner: callgrind
# dumps its counts when startJobs (which starts the scheduler and logs the
# banner) returns, and that first dump is the start-up.
#
# Every daemon runs with a fake ps, first in its PATH, that prints a fixed
# process table (with or without the agent), so that the probe's output is
# the same at every check, and counts its calls in the working directory, so
# that the script can tell that each run made exactly K checks. The rest of
# PATH is the plain system one (/usr/local/sbin:/usr/local/bin:/usr/sbin:
# /usr/bin:/sbin:/bin): bash is found in its fifth directory, as on Debian.
# The environment is PATH alone, or PATH and 44 more variables (the "large"
# configurations). The configurations (--configs picks some):
#   present          the agent running
#   missing          the agent missing; the start command is `true`
#   present-metrics  present, with metricsFile set
#   missing-metrics  missing, with metricsFile set
#   present-large    present, with the large environment
#   missing-large    missing, with the large environment
#
# Beside the daemon, the bare program (tandrel_bare_spawn, bench/bareSpawn.cpp:
# posix_spawn of bash -c with the probe on two pipes, both read to end of
# file, waitpid; compiled and linked as the daemon is) is measured the same
# way: per spawn as the difference of a run of 42 spawns and one of 2, R
# times, and its start-up as a run of 0 spawns, exec to exit.
#
# valgrind 3.19 does not know the system call pidfd_open, and answers it with
# ENOSYS, so under it the daemon waits for its children by pid, with no exit
# descriptor in its poll (see platform/children.h); the script says whether
# valgrind reported the call.
#
# --breakdown N prints, for every configuration, the N functions that cost
# most per check, by their own instructions and with those of the functions
# they call (callgrind_annotate of the counts after the banner, long run
# less short run, divided by K2 - K1). --source DIR builds the daemon from
# another tree (an earlier commit's, say), the bare program from this one.
# --keep leaves the temporary directory with every run's working directory,
# callgrind's files and valgrind's log.

set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
short=2
long=6
repeat=3
configs="present missing present-metrics missing-metrics present-large missing-large"
build=$repo/build-bench
source=$repo
breakdown=0
keep=0
usage="usage: $0 [--short K1] [--long K2] [--repeat R] [--configs \"NAME...\"] [--build-dir DIR] [--source DIR] [--breakdown N] [--keep]"
while [ $# -gt 0 ]; do
  case $1 in
    --short) short=$2; shift 2 ;;
    --long) long=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --configs) configs=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --source) source=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    --breakdown) breakdown=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

die() { echo "instructions: $*" >&2; exit 1; }
note() { echo "instructions: $*" >&2; }
[ "$short" -ge 1 ] && [ "$long" -gt "$short" ] && [ "$repeat" -ge 1 ] ||
  die "need 1 <= K1 < K2 and R >= 1"
command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null ||
  die "valgrind is missing (Debian: apt-get install valgrind)"
for config in $configs; do
  case $config in
    present | missing | present-metrics | missing-metrics | present-large | missing-large) ;;
    *) die "unknown configuration: $config" ;;
  esac
done

# ---- build ----
bare_build=$build
[ "$source" = "$repo" ] || bare_build=$build-bare
note "building the daemon from $source in $build"
cmake -S "$source" -B "$build" -DTANDREL_BENCH=ON -DBUILD_TESTING=OFF \
  >"$build.configure.log" 2>&1 || die "configure failed, see $build.configure.log"
cmake --build "$build" -j2 --target tandrel >"$build.build.log" 2>&1 ||
  die "build failed, see $build.build.log"
if [ "$bare_build" != "$build" ]; then
  cmake -S "$repo" -B "$bare_build" -DTANDREL_BENCH=ON -DBUILD_TESTING=OFF \
    >"$bare_build.configure.log" 2>&1 ||
    die "configure failed, see $bare_build.configure.log"
fi
cmake --build "$bare_build" -j2 --target tandrel_bare_spawn \
  >"$bare_build.bare.log" 2>&1 || die "build failed, see $bare_build.bare.log"
daemon=$build/tandrel
bare=$bare_build/bench/tandrel_bare_spawn

work=$(mktemp -d /tmp/tandrel-instructions.XXXXXX)
pids=()
cleanup() {
  # Only what this script started: the daemons under valgrind.
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ "$keep" = 1 ]; then note "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- the fake ps, the environments and the configurations ----
header="UID PID PPID C STIME TTY TIME CMD"
others="root 1 0 0 10:00 ? 00:00:02 /sbin/init
root 310 1 0 10:00 ? 00:00:01 /usr/sbin/sshd -D
root 512 1 0 10:00 ? 00:00:00 /usr/sbin/cron -f"
agent="app 4242 1 0 10:01 ? 00:03:10 /opt/norvane/norvane-agent-release --port 9000"
for table in present missing; do
  mkdir -p "$work/bin-$table"
  {
    echo "$header"
    echo "$others"
    [ "$table" = present ] && echo "$agent"
  } >"$work/bin-$table/table"
  # Counts its calls in the daemon's working directory, the probe's.
  printf '#!/bin/sh\necho >>ps.calls\nexec cat %s\n' "$work/bin-$table/table" \
    >"$work/bin-$table/ps"
  chmod +x "$work/bin-$table/ps"
done
system_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# 44 variables of the kinds a service's environment holds, 40 to 70 bytes
# each: with PATH, 45.
large_env=()
for i in $(seq -w 1 44); do
  large_env+=("BENCH_VARIABLE_$i=/srv/norvane/instance-$i/some/configured/value")
done

env_of() { # configuration -> the daemon's environment, one entry a line
  local table=${1%%-*}
  echo "PATH=$work/bin-$table:$system_path"
  case $1 in *-large) printf '%s\n' "${large_env[@]}" ;; esac
}
properties_of() {
  echo "startPath=true"
  case $1 in *-metrics) echo "metricsFile=metrics.prom" ;; esac
}
describe() {
  case $1 in
    present) echo "agent present" ;;
    missing) echo "agent missing (start command true)" ;;
    present-metrics) echo "agent present, metricsFile set" ;;
    missing-metrics) echo "agent missing, metricsFile set" ;;
    present-large) echo "agent present, 45-variable environment" ;;
    missing-large) echo "agent missing, 45-variable environment" ;;
  esac
}

# ---- the daemons ----
declare -A run_pid run_stop run_k run_banner
runs=()
now() { date +%s.%N; }
# Arithmetic on the decimal seconds now() gives, and a comparison of two.
calc() { awk "BEGIN {printf \"%.3f\", $*}"; }
greater() { awk "BEGIN {exit !($1 > $2)}"; }
note "starting $((2 * repeat)) daemons for each of: $configs"
for config in $configs; do
  for r in $(seq "$repeat"); do
    for k in "$short" "$long"; do
      name=$config.$r.$k
      dir=$work/$name
      mkdir -p "$dir/config"
      properties_of "$config" >"$dir/config/application.properties"
      mapfile -t environment < <(env_of "$config")
      (
        cd "$dir" &&
          exec env -i "${environment[@]}" valgrind --tool=callgrind \
            --log-file="$dir/valgrind.%p.log" \
            --callgrind-out-file="$dir/callgrind.out.%p" \
            --dump-after='startJobs*' "$daemon"
      ) </dev/null >"$dir/stdout" 2>"$dir/stderr" &
      run_pid[$name]=$!
      pids+=($!)
      run_k[$name]=$k
      runs+=("$name")
    done
  done
done
started=$(now)
date_start=$(date +%F)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# Each run is stopped 45 s after its K-th check: K * 90 + 45 s after its
# banner was seen, which is after its scheduler started. Its checks come at
# whole seconds 89 to 90 s apart from that start on.
banner="Tandrel started successfully"
pending=("${runs[@]}")
while [ ${#pending[@]} -gt 0 ]; do
  left=()
  for name in "${pending[@]}"; do
    if grep -q "$banner" "$work/$name/stdout" 2>/dev/null; then
      run_banner[$name]=$(now)
      run_stop[$name]=$(calc "${run_banner[$name]} + ${run_k[$name]} * 90 + 45")
    elif ! kill -0 "${run_pid[$name]}" 2>/dev/null; then
      keep=1
      die "$name ended before its banner: $(cat "$work/$name/stderr" "$work/$name"/valgrind.*.log)"
    elif greater "$(calc "$(now) - $started")" 120; then
      keep=1
      die "$name showed no banner within 120 s"
    else
      left+=("$name")
    fi
  done
  pending=("${left[@]}")
  [ ${#pending[@]} -gt 0 ] && sleep 0.2
done
note "all banners seen after $(printf '%.1f' "$(calc "$(now) - $started")") s; the last stop comes about $((long * 90 + 45)) s from now"

# Stops every run at its time, in order.
mapfile -t order < <(for name in "${runs[@]}"; do echo "${run_stop[$name]} $name"; done | sort -n | cut -d' ' -f2)
for name in "${order[@]}"; do
  wait_s=$(calc "${run_stop[$name]} - $(now)")
  if greater "$wait_s" 0; then sleep "$wait_s"; fi
  kill -TERM "${run_pid[$name]}"
done
failed=0
for name in "${runs[@]}"; do
  wait "${run_pid[$name]}"
  status=$?
  calls=$(wc -l <"$work/$name/ps.calls" 2>/dev/null || echo 0)
  if [ "$status" != 0 ]; then
    note "$name exited with status $status"
    failed=1
  elif [ "$calls" != "${run_k[$name]}" ]; then
    note "$name made $calls checks instead of ${run_k[$name]}"
    failed=1
  elif ! grep -q "Tandrel 已安全退出" "$work/$name/stdout"; then
    note "$name did not log its stop"
    failed=1
  fi
done
pids=()
if [ "$failed" != 0 ]; then
  keep=1
  die "some runs failed; see $work (kept)"
fi
date_end=$(date +%F)
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
midnight_note=""
[ "$date_start" = "$date_end" ] ||
  midnight_note="the runs crossed midnight: the daily job ran in some of them, and their figures are off"

# ---- the bare program ----
note "measuring the bare spawn-and-wait"
bash_path=$(PATH=$work/bin-present:$system_path command -v bash)
bare_total() { # spawns, label -> instructions from exec to exit
  local dir=$work/bare.$2
  mkdir -p "$dir"
  (cd "$dir" && exec env -i "PATH=$work/bin-present:$system_path" valgrind \
    --tool=callgrind --log-file="$dir/valgrind.log" \
    --callgrind-out-file="$dir/callgrind.out" "$bare" "$1" "$bash_path") ||
    die "the bare program failed: $(cat "$dir/valgrind.log")"
  sed -n 's/.*Collected : //p' "$dir/valgrind.log"
}
bare_per=()
bare_start=()
for r in $(seq "$repeat"); do
  a=$(bare_total 2 "$r.2")
  b=$(bare_total 42 "$r.42")
  bare_per+=($(((b - a) / 40)))
  bare_start+=("$(bare_total 0 "$r.0")")
done

# ---- figures ----
# The counts of run $1 from exec to exit, all its dumps together.
collected() { sed -n 's/.*Collected : //p' "$work/$1/valgrind.${run_pid[$1]}.log"; }
# The start-up: the totals of the dump made when startJobs returned.
startup_of() {
  local f
  for f in "$work/$1/callgrind.out.${run_pid[$1]}".*; do
    if grep -q '^desc: Trigger: --dump-after=startJobs' "$f"; then
      sed -n 's/^totals: //p' "$f"
      return
    fi
  done
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
# 12345678 -> 12,345,678
group() { sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta' <<<"$1"; }
# "median|min|max|spread%" of the numbers on standard input.
summary() {
  local values med
  values=$(sort -n)
  med=$(median <<<"$values")
  echo "$med|$(head -n 1 <<<"$values")|$(tail -n 1 <<<"$values")|$(awk -v lo="$(head -n 1 <<<"$values")" -v hi="$(tail -n 1 <<<"$values")" -v m="$med" 'BEGIN {printf "%.2f", m ? 100 * (hi - lo) / m : 0}')"
}
declare -A per_check startup
for config in $configs; do
  values=""
  starts=""
  for r in $(seq "$repeat"); do
    a=$(collected "$config.$r.$short")
    b=$(collected "$config.$r.$long")
    values+="$(((b - a) / (long - short)))"$'\n'
    starts+="$(startup_of "$config.$r.$short")"$'\n'"$(startup_of "$config.$r.$long")"$'\n'
  done
  per_check[$config]=$(summary <<<"${values%$'\n'}")
  startup[$config]=$(summary <<<"${starts%$'\n'}")
done
bare_check=$(printf '%s\n' "${bare_per[@]}" | summary)
bare_startup=$(printf '%s\n' "${bare_start[@]}" | summary)
field() { cut -d'|' -f"$2" <<<"$1"; }
verdict() { [ "$1" -le "$2" ] && echo met || echo MISSED; }

pidfd_note="valgrind reported no unknown system call"
if grep -qsE 'unhandled .*syscall: 434' "$work"/*/valgrind.*.log; then
  pidfd_note="valgrind answered pidfd_open (434) with ENOSYS, as it does not know it: under it the daemon waited for its children by pid, with no exit descriptor in its poll"
fi
binary=$(LC_ALL=C readelf -d "$daemon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "Tandrel instructions per check, $(date -u '+%F %H:%M') UTC, $(valgrind --version) (callgrind), Linux $(uname -r), $(nproc) CPUs, load average $load_start at the start, $load_end at the end"
revision="not a git work tree of its own"
[ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$source" ] &&
  revision=$(git -C "$source" describe --always --dirty)
echo "daemon: $daemon from $source ($revision), needs ${binary% }"
echo "per check = (I(exit after $long checks) - I(exit after $short checks)) / $((long - short)), $repeat pairs side by side; start-up = exec to the banner, $((2 * repeat)) runs; spread = (largest - smallest) / median"
echo "$pidfd_note"
[ -n "$midnight_note" ] && echo "WARNING: $midnight_note"
echo
echo "| configuration | instructions per check (median) | range | spread | start-up, exec to the banner (median) | range |"
echo "| --- | --- | --- | --- | --- | --- |"
for config in $configs; do
  p=${per_check[$config]} s=${startup[$config]}
  echo "| $(describe "$config") | $(group "$(field "$p" 1)") | $(group "$(field "$p" 2)")–$(group "$(field "$p" 3)") | $(field "$p" 4)% | $(group "$(field "$s" 1)") | $(group "$(field "$s" 2)")–$(group "$(field "$s" 3)") |"
done
echo "| bare spawn-and-wait of bash -c with the probe (per spawn; start-up exec to exit) | $(group "$(field "$bare_check" 1)") | $(group "$(field "$bare_check" 2)")–$(group "$(field "$bare_check" 3)") | $(field "$bare_check" 4)% | $(group "$(field "$bare_startup" 1)") | $(group "$(field "$bare_startup" 2)")–$(group "$(field "$bare_startup" 3)") |"

# The targets, where their configurations were measured.
has() { [[ " $configs " == *" $1 "* ]]; }
echo
echo "| target | measured | verdict |"
echo "| --- | --- | --- |"
if has present; then
  v=$(field "${per_check[present]}" 1)
  echo "| agent present: ≤ 6,500 per check | $(group "$v") | $(verdict "$v" 6500) |"
fi
if has missing; then
  v=$(field "${per_check[missing]}" 1)
  echo "| agent missing: ≤ 8,400 per check | $(group "$v") | $(verdict "$v" 8400) |"
fi
for table in present missing; do
  if has "$table" && has "$table-metrics"; then
    v=$(($(field "${per_check[$table-metrics]}" 1) - $(field "${per_check[$table]}" 1)))
    echo "| metricsFile adds ≤ 5,000 per check (agent $table) | $(group "$v") | $(verdict "$v" 5000) |"
  fi
  if has "$table" && has "$table-large"; then
    # Nothing beyond what the measurement itself scatters: the wider of the
    # two configurations' ranges.
    small=${per_check[$table]} large=${per_check[$table-large]}
    v=$(($(field "$large" 1) - $(field "$small" 1)))
    scatter=$(($(field "$small" 3) - $(field "$small" 2)))
    other=$(($(field "$large" 3) - $(field "$large" 2)))
    ((other > scatter)) && scatter=$other
    if ((v <= scatter)); then
      judged="met (within the ranges' $(group "$scatter"))"
    else
      judged="MISSED (the ranges span $(group "$scatter"))"
    fi
    echo "| the 45-variable environment adds nothing per check (agent $table) | $(group "$v") | $judged |"
  fi
done
if has present; then
  v=$(field "${startup[present]}" 1)
  echo "| start-up, exec to the banner: ≤ 250,000 | $(group "$v") | $(verdict "$v" 250000) |"
fi

# ---- where a check goes ----
# "instructions<TAB>function" for every function in callgrind's file $1, by
# own instructions ($2 = no) or with those of the functions called ($2 =
# yes).
functions_in() {
  callgrind_annotate --inclusive="$2" --threshold=100 --auto=no "$1" \
    2>/dev/null | grep -v 'PROGRAM TOTALS' |
    sed -n 's/^ *\([0-9][0-9,]*\) ([^)]*) *\(.*\)$/\1\t\2/p' |
    awk -F'\t' -v OFS='\t' '{gsub(",", "", $1); print}'
}
# The same for the counts of run $1 after its banner, to its exit.
functions_of() { functions_in "$work/$1/callgrind.out.${run_pid[$1]}" "$2"; }
if [ "$breakdown" -gt 0 ]; then
  first=${configs%% *}
  echo
  echo "Where start-up goes, $(describe "$first") (pair 1, the short run): the $breakdown functions with the most instructions from exec to the banner, with those of the functions they call"
  echo
  functions_in "$work/$first.1.$short/callgrind.out.${run_pid[$first.1.$short]}.1" yes |
    sort -t$'\t' -k1,1nr | head -n "$breakdown" |
    awk -F'\t' '{printf "%9d  %s\n", $1, $2}'

  for config in $configs; do
    for inclusive in no yes; do
      echo
      if [ "$inclusive" = no ]; then
        echo "Where a check goes, $(describe "$config"): the $breakdown functions with the most instructions of their own per check (pair 1)"
      else
        echo "Where a check goes, $(describe "$config"): the $breakdown functions with the most instructions per check, with those of the functions they call (pair 1)"
      fi
      echo
      awk -F'\t' -v n=$((long - short)) '
        FNR == 1 {file++}
        file == 1 {a[$2] += $1; next}
        {b[$2] += $1}
        END {
          for (f in b) printf "%d\t%s\n", (b[f] - a[f]) / n, f
          for (f in a) if (!(f in b)) printf "%d\t%s\n", -a[f] / n, f
        }' <(functions_of "$config.1.$short" "$inclusive") \
        <(functions_of "$config.1.$long" "$inclusive") |
        sort -t$'\t' -k1,1nr | head -n "$breakdown" |
        awk -F'\t' '{printf "%9d  %s\n", $1, $2}'
    done
  done
fi
