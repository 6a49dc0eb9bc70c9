#!/usr/bin/env bash
# Builds the daemon and every test and runs them, then the reliability checks,
# in stages, each reported under a header of its own with its result and its
# times:
#
#   build  the normal build, warnings as errors, and every test but the
#          fleet's                                                   (build/)
#   fleet  the simulated fleet under a real Prometheus and Alertmanager
#          (tests/fleet/; about 10 minutes, mostly waiting)          (build/)
#   asan   the unit and end-to-end tests under AddressSanitizer and
#          UndefinedBehaviorSanitizer, leaks included               (build-asan/)
#   tsan   the unit tests under ThreadSanitizer                      (build-tsan/)
#   tsa    the daemon and the unit tests built with clang's thread-safety
#          analysis, its findings errors: every use of a member a mutex
#          guards without that mutex held fails the build           (build-tsa/)
#   fuzz   the configuration reader's libFuzzer target, built with clang, run
#          for a minute from tests/fuzz/corpus                       (build-fuzz/)
#   system the package under a real systemd in a container, the
#          container image under podman, and the package's apt repository
#          under apt and unattended-upgrades (tests/system/README.md; needs
#          root and, for its cached Debian root, the Debian archive)  (build/)
#   arm64  the packages of both architectures from one run of
#          packaging/packages.sh, checked by lintian and (the RPM
#          packages) tests/packaging/rpmCheck.sh; the arm64 build's unit
#          and end-to-end tests under qemu-user
#                                             (build-packages/, build-arm64/)
#   reproducible
#          the packages built a second time in a copy of the tree, with the
#          other generator, the clock 400 days ahead, umask 077 and
#          /etc/tandrel present, and compared byte for byte with the arm64
#          stage's, as are the README's package and the test build's; on a
#          difference, diffoscope's report (tests/reproducible/compare.sh)
#                                 (build-packages/out, a temporary directory)
#
#   bash tests/run-all.sh             every stage
#   bash tests/run-all.sh asan fuzz   only the stages named
#
# How a run goes. The trees the chosen stages need are configured and built
# first, one at a time (each build keeps every processor busy), in the order
# of `trees` below. A stage starts as soon as the trees it needs are built,
# while the later trees are still being built, and the stages run side by
# side: most of their time is waiting (for the daemon's checks, a container's
# systemd, the emulator), and the processors go to the builds meanwhile. No
# tree is built by two at once, and each stage runs its cases from a ctest
# directory of its own (run_ctest), so two stages can run cases of one tree.
#
# What times the daemon gets the processors first: the end-to-end cases
# check its lines and checks to the second, and the system stage its unit
# under systemd; they run at the run's own priority. The builds run at a
# lower one (nice 5), and what times nothing (the unit cases, the soak's
# thousands of processes among them, the build tests, packaging.check, the
# packages' checks, the fuzzer, the reproducible stage's second build) at a
# lower one still (nice 10): they take what the others leave, and the cases
# that wait never wait on them.
#
# Each tree's build writes its output to build-logs/tree-<tree>.log, each
# stage to build-logs/<stage>.log. While the run goes on, a line says what
# started and what ended; as a build or a stage ends, its log is printed
# whole under its header, then its result and times: nothing of two stages
# is ever mixed. A summary at the end gives every build's and stage's times
# and result, and each failed stage's failing cases; the exit status is 1
# when anything failed, 2 for an unknown stage.
#
# A new stage: its name in all_stages, the trees it needs in needs, and a
# function stage_<name> that awaits them (await) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
# Run from a unit whose output is the journal, the tests would hand this to
# the daemons they start, and a daemon whose standard error they left as
# it is would then write journal priorities there.
unset JOURNAL_STREAM

all_stages=(build fleet asan tsan tsa fuzz system arm64 reproducible)
stages=("${all_stages[@]}")
if (($#)); then
  stages=()
  for s in "$@"; do
    if [[ ! " ${all_stages[*]} " == *" $s "* ]]; then
      echo "unknown stage: $s (stages: ${all_stages[*]})" >&2
      exit 2
    fi
    [[ " ${stages[*]} " == *" $s "* ]] || stages+=("$s")
  done
fi

bash tests/install-deps.sh

jobs=$(nproc)
fuzz_seconds=60

# The trees, in the order they are built: the ones whose stages run longest
# after them come first, so that those stages' waits hide the later builds.
# build/ comes first for the build and system stages (and any other that
# runs cases of the normal tree); the arm64 tree before the packages, its
# tests under the emulator being the longest run of the rest.
trees=(build asan arm64 packages tsan tsa fuzz)
declare -A tree_dir=([build]=build [asan]=build-asan [arm64]=build-arm64
  [packages]=build-packages [tsan]=build-tsan [tsa]=build-tsa [fuzz]=build-fuzz)
# The trees each stage needs.
declare -A needs=([build]=build [fleet]=build [asan]=asan [tsan]=tsan [tsa]=tsa
  [fuzz]=fuzz [system]=build [arm64]="arm64 packages"
  [reproducible]=packages)

# Configures build directory $1 with the remaining arguments: with Ninja when
# it is installed, unless the directory was set up earlier with another
# generator, which CMake would refuse to change.
configure() {
  local dir=$1
  shift
  local generator=()
  if [[ ! -f $dir/CMakeCache.txt ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  # Tests explicitly: a tree configured without them (as the README's first
  # command configures its own) must not leave them out here.
  cmake -S . -B "$dir" "${generator[@]}" -DBUILD_TESTING=ON "$@"
}

# Prints the cases of the last ctest run in ctest directory $1 that skipped
# themselves, each with the reason GoogleTest gave (the text after
# "file:line: Skipped" in the case's output, as CTest's log keeps it), and
# the parts a script test skipped ("SKIP: ..." lines, packaging.check's).
report_skips() {
  local log=$1/Testing/Temporary/LastTest.log skipped
  [[ -f $log ]] || return 0
  skipped=$(awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; inside = 0; next }
    inside && /^\[  SKIPPED \] / { inside = 0; next }
    inside { if ($0 != "") reason = reason (reason == "" ? "" : " ") $0; next }
    /^[^ ]+:[0-9]+: Skipped$/ { inside = 1; next }
    /^SKIP: / { print "  " name " (ran, but skipped a part): " substr($0, 7) }
    /^Skip regular expression found in output/ { print "  " name ": " (reason == "" ? "(no reason given)" : reason) }
  ' "$log" | LC_ALL=C sort)
  if [[ -n $skipped ]]; then
    echo "Skipped in this stage, with the reason each gave:"
    echo "$skipped"
  else
    echo "Skipped in this stage: none."
  fi
}

# Runs the cases of build directory $2 with ctest and the remaining
# arguments, as run $1, then lists what skipped, even when a case failed.
# CTest keeps its log and its record of each case's time in the directory
# it is pointed at, which one run would then overwrite while another reads
# it: so each run has a directory of its own, <tree>/ctest/<run>, holding
# only a reference to the tree's cases.
run_ctest() {
  local name=$1 tree=$2 dir status=0
  shift 2
  dir=$tree/ctest/$name
  mkdir -p "$dir"
  printf 'subdirs("%s")\n' "$PWD/$tree" >"$dir/CTestTestfile.cmake"
  ctest --test-dir "$dir" "$@" || status=$?
  report_skips "$dir"
  return "$status"
}

# Lowers the priority of the calling shell, and so of what it starts, by $1.
lower() {
  local nice
  nice=$(ps -o ni= -p "$BASHPID")
  renice -n $((nice + $1)) -p "$BASHPID" >/dev/null
}

# Runs the cases of build directory $2 that the ctest options in the
# remaining arguments select, for stage $1, in two runs side by side: the
# end-to-end cases (label e2e) at the run's priority, the others lowered
# (see the top), the fleet's left to its own stage; then prints the
# end-to-end run's output after the other's.
# Both run to the end whatever the other finds.
run_cases() {
  local stage=$1 tree=$2 status=0 e2e
  shift 2
  run_ctest "$stage.e2e" "$tree" --output-on-failure -j8 "$@" -L '^e2e$' \
    >"$logs/$stage.e2e.out" 2>&1 &
  e2e=$!
  echo "---- $stage: the cases other than end-to-end ($tree/ctest/$stage.other)"
  (lower 10 && run_ctest "$stage.other" "$tree" --output-on-failure -j8 "$@" \
    -LE '^(e2e|fleet)$') || status=1
  wait "$e2e" || status=1
  echo
  echo "---- $stage: the end-to-end cases ($tree/ctest/$stage.e2e)"
  cat "$logs/$stage.e2e.out"
  return "$status"
}

# ---- the trees ----

tree_build() {
  configure build -DTANDREL_WERROR=ON
  cmake --build build -j"$jobs"
}

# GCC warns falsely about uninitialised values in sanitized code (inside
# libstdc++'s <regex> here), so the sanitized builds leave that warning out
# and do not make warnings errors; the normal build does.
sanitized_flags=(-DTANDREL_WERROR=OFF -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized)

tree_asan() {
  configure build-asan -DTANDREL_SANITIZE=address,undefined \
    "${sanitized_flags[@]}"
  # Everything the unit and end-to-end cases run: the test programs, the
  # daemon and the helpers they start.
  cmake --build build-asan -j"$jobs"
}

tree_tsan() {
  configure build-tsan -DTANDREL_SANITIZE=thread "${sanitized_flags[@]}"
  # Only the unit tests, the only cases the stage runs.
  cmake --build build-tsan -j"$jobs" --target tandrel_unit_tests
}

tree_tsa() {
  configure build-tsa -DCMAKE_CXX_COMPILER=clang++ -DTANDREL_THREAD_SAFETY=ON
  # The analysis runs in the compiler; the tests themselves run in the other
  # stages.
  cmake --build build-tsa -j"$jobs" --target tandrel tandrel_unit_tests
}

tree_fuzz() {
  configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTANDREL_FUZZ=ON
  cmake --build build-fuzz -j"$jobs" --target initConfig_fuzzer
}

# Both architectures' packages (the arm64 stage checks them, and the
# reproducible stage builds them again and compares).
tree_packages() {
  bash packaging/packages.sh build-packages/out
}

# The arm64 daemon and its tests, built with Debian's cross compiler
# (cmake/aarch64-linux-gnu.cmake), and the root the emulator runs them in.
tree_arm64() {
  bash tests/arm64/emulatorRoot.sh "$PWD/build-arm64-root"
  configure build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake \
    -DTANDREL_WERROR=ON -DTANDREL_QEMU_ROOT="$PWD/build-arm64-root"
  cmake --build build-arm64 -j"$jobs"
}

# ---- the stages ----
# Each runs in a shell of its own with errexit, its output into its log, and
# first awaits the trees it needs.

stage_build() {
  await build
  # End-to-end cases mostly wait for the daemon, so run many at once.
  run_cases build build
}

stage_asan() {
  await asan
  # A finding ends the program that has it with a report on its standard
  # error; leaks are checked when each program exits. The daemons that the
  # end-to-end cases start get a clean environment, so these options do not
  # reach them; the runtime's defaults there halt on the first error and check
  # for leaks at exit just the same, and the cases compare the daemon's
  # standard error and exit status.
  #
  # The unit and end-to-end cases run here, by their labels (see
  # tests/CMakeLists.txt), so packaging.check is not among them: it checks the
  # package's contents, and runs in the normal build. The faketime cases run
  # the sanitized daemon under the test clock, whose library has no
  # initialiser and calls nothing of the C library's but syscall, so it works
  # whenever it is first called, while the ASan runtime sets itself up too.
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_cases asan build-asan \
    -L '^(unit|e2e)$'
}

stage_tsan() {
  await tsan
  # Only the unit tests are built, and only the cases labelled unit run (so
  # neither packaging.check nor the end-to-end programs' placeholders for
  # programs not built). The cases that cannot work under ThreadSanitizer
  # skip themselves, and the list after the run gives their reasons.
  lower 10
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_ctest tsan build-tsan --output-on-failure -j8 -L '^unit$'
}

stage_tsa() {
  await tsa
  echo "build-tsa: the daemon and the unit tests built, the analysis found nothing"
}

stage_fuzz() {
  await fuzz
  lower 10
  # The fuzzer adds what it finds to its corpus directory and writes a
  # failing input next to its prefix: both go to a temporary directory, so
  # the repository is left as it was.
  local tmp
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-fuzz-run.XXXXXX")
  cp -r tests/fuzz/corpus "$tmp/corpus"
  mkdir "$tmp/found"
  local status=0
  build-fuzz/tests/fuzz/initConfig_fuzzer -max_total_time="$fuzz_seconds" \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$tmp/found/" \
    "$tmp/corpus" >"$tmp/log" 2>&1 || status=$?
  if ((status != 0)); then
    cat "$tmp/log"
    # The failing input is kept under the build directory, for a rerun:
    #   build-fuzz/tests/fuzz/initConfig_fuzzer build-fuzz/found/<name>
    mkdir -p build-fuzz/found
    local input
    for input in "$tmp"/found/*; do
      [[ -f $input ]] || continue
      cp "$input" build-fuzz/found/
      echo "---- failing input build-fuzz/found/$(basename "$input")" \
        "($(stat -c %s "$input") bytes):"
      od -A d -c "$input" | head -n 40 || true
    done
    rm -rf "$tmp"
    echo "initConfig_fuzzer failed (exit status $status)"
    return 1
  fi
  # A run logs a line for every input that widens the coverage, and a
  # dictionary at the end; the start, the pulses and the final figures are
  # enough here.
  sed -E -e '/^#[0-9]+[[:space:]]+(NEW|REDUCE)/d' \
    -e '/^###### Recommended dictionary/,/^###### End of recommended/d' \
    "$tmp/log"
  rm -rf "$tmp"
}

# The simulated fleet (label fleet), on the normal build: it mostly waits
# for Prometheus's rules, so it runs at the run's own priority.
stage_fleet() {
  await build
  run_ctest fleet build --output-on-failure -L '^fleet$'
}

# The package made from build/ under a real systemd and the container image
# under podman.
stage_system() {
  await build
  bash tests/system/run.sh build .
}

# The arm64 daemon and its tests under qemu-user, then both architectures'
# packages. The cases that cannot work under the emulator skip themselves,
# and the list after the run gives their reasons (tests/support/emulation.h).
# Both halves run, whatever the first one found.
stage_arm64() {
  local status=0
  await arm64
  # The arm64 daemon carries the hardening of the amd64 one.
  bash tests/build/hardening.sh build-arm64/tandrel || status=1
  run_cases arm64 build-arm64 -L '^(unit|e2e)$' || status=1
  echo
  await packages
  (lower 10 && check_packages) || status=1
  return "$status"
}

# What packages.sh made: each Debian package's fields, lintian's verdict on
# both, and both RPM packages as shipped.
check_packages() {
  local deb findings status=0
  for deb in build-packages/out/*.deb; do
    echo "---- $deb"
    dpkg-deb -f "$deb" Package Version Architecture Depends || return 1
  done
  # No error and no warning from lintian, for either package; lintian's
  # status 2 and above means it could not check them.
  findings=$(lintian --pedantic build-packages/out/*.deb 2>&1) || status=$?
  findings=$(grep -v '^running with root privileges' <<<"$findings" || true)
  echo "lintian --pedantic: ${findings:-nothing to report}"
  if ((status > 1)) || grep -qE '^[EW]: ' <<<"$findings"; then
    echo "lintian found errors or warnings, or could not run (status $status)"
    return 1
  fi
  # Both RPM packages as shipped, each against the Debian package of its
  # architecture (tests/packaging/rpmCheck.sh; rpmlint among the checks).
  local pair
  for pair in x86_64=amd64 aarch64=arm64; do
    bash tests/packaging/rpmCheck.sh build-packages/out/tandrel-*-1."${pair%=*}".rpm \
      build-packages/out/tandrel_*_"${pair#*=}".deb . || return 1
  done
}

# The packages a second time, every way differently, against the arm64
# stage's (the first build, which packages.sh made for either stage). The
# test build's package is compared too when there is one; when this run
# builds it, the comparison waits for it, so that no two builds of build/
# overlap.
stage_reproducible() {
  await packages
  if [[ " ${planned[*]} " == *" build "* ]]; then
    await build
  fi
  lower 10
  bash tests/reproducible/compare.sh build-packages/out
}

# ---- the run ----

logs=$PWD/build-logs
state=$logs/.state
rm -rf "$state"
mkdir -p "$state"
rm -f "$logs"/*.log

# The trees to build, in the order of `trees`.
planned=()
for tree in "${trees[@]}"; do
  for s in "${stages[@]}"; do
    if [[ " ${needs[$s]} " == *" $tree "* ]]; then
      planned+=("$tree")
      break
    fi
  done
done

now() { printf '%(%s)T' -1; }
elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
started=$(now)

# Waits until tree $1 is built; fails, saying so, when its build failed. The
# first tree a stage gets marks the stage's start.
await() {
  local tree=$1
  until [[ -f $state/tree-$tree ]]; do sleep 2; done
  local status
  read -r status _ <"$state/tree-$tree"
  if ((status != 0)); then
    echo "not run: ${tree_dir[$tree]}/ could not be built (build-logs/tree-$tree.log, printed above)"
    return 1
  fi
  [[ -f $state/start-$stage ]] || now >"$state/start-$stage"
}

# Builds the planned trees one after the other; each tree's status and end
# time go to $state/tree-<tree>. A failed build does not stop the next one.
build_trees() {
  set +e
  lower 5
  local tree status
  for tree in "${planned[@]}"; do
    now >"$state/start-tree-$tree"
    (set -e; "tree_$tree") >"$logs/tree-$tree.log" 2>&1 </dev/null
    status=$?
    echo "$status $(now)" >"$state/tree-$tree.new"
    mv "$state/tree-$tree.new" "$state/tree-$tree"
  done
}

# Runs stage $1; its status and end time go to $state/stage-<stage>.
run_stage() {
  set +e
  stage=$1
  (set -e; "stage_$stage") >"$logs/$stage.log" 2>&1 </dev/null
  echo "$? $(now)" >"$state/stage-$stage.new"
  mv "$state/stage-$stage.new" "$state/stage-$stage"
}

# Every job (the builds, each stage) in a process group of its own, so that
# an interrupted run ends each one whole.
set -m
pids=()
build_trees &
pids+=($!)
for stage in "${stages[@]}"; do
  run_stage "$stage" &
  pids+=($!)
done
set +m
stop_jobs() {
  local pid
  trap - INT TERM
  for pid in "${pids[@]}"; do
    kill -TERM -- -"$pid" 2>/dev/null || true
  done
  wait
}
trap 'stop_jobs; exit 130' INT
trap 'stop_jobs; exit 143' TERM

at() { elapsed $(($1 - started)); }
progress() { echo "[$(at "$(now)")] $*"; }
# "<start> <end>" of tree $1, or of stage $1.
span_of_tree() { echo "$(<"$state/start-tree-$1") $(cut -d' ' -f2 "$state/tree-$1")"; }
span_of_stage() {
  local end
  end=$(cut -d' ' -f2 "$state/stage-$1")
  echo "$(cat "$state/start-$1" 2>/dev/null || echo "$end") $end"
}

dirs=()
for tree in "${planned[@]}"; do dirs+=("${tree_dir[$tree]}/"); done
progress "building ${dirs[*]}, one at a time; the stages (${stages[*]}) start as their trees are built"
declare -A shown=() result=() times=()
load_sum=0 load_samples=0 load_max=0
failed=()
while :; do
  for tree in "${planned[@]}"; do
    if [[ -z ${shown[tree-$tree]:-} && -f $state/tree-$tree ]]; then
      shown[tree-$tree]=1
      read -r status _ <"$state/tree-$tree"
      read -r a b <<<"$(span_of_tree "$tree")"
      echo
      echo "==== tree ${tree_dir[$tree]}/ ===="
      cat "$logs/tree-$tree.log"
      if ((status == 0)); then
        result[tree-$tree]=built
        echo "==== tree ${tree_dir[$tree]}/ built in $(elapsed $((b - a))) ===="
      else
        result[tree-$tree]=FAILED
        failed+=("tree:$tree")
        echo "==== FAILED: tree ${tree_dir[$tree]}/ after $(elapsed $((b - a))) ===="
      fi
      times[tree-$tree]="$(elapsed $((b - a))), from $(at "$a") to $(at "$b")"
    fi
  done
  for stage in "${stages[@]}"; do
    if [[ -z ${shown[start-$stage]:-} && -f $state/start-$stage ]]; then
      shown[start-$stage]=1
      progress "$stage started"
    fi
    if [[ -z ${shown[$stage]:-} && -f $state/stage-$stage ]]; then
      shown[$stage]=1
      read -r status _ <"$state/stage-$stage"
      read -r a b <<<"$(span_of_stage "$stage")"
      echo
      echo "==== $stage ===="
      cat "$logs/$stage.log"
      if ((status == 0)); then
        result[$stage]=passed
        echo "==== $stage passed in $(elapsed $((b - a))) (ended at $(at "$b")) ===="
      else
        result[$stage]=FAILED
        failed+=("$stage")
        echo "==== FAILED: $stage after $(elapsed $((b - a))) (ended at $(at "$b")) ===="
      fi
      times[$stage]="$(elapsed $((b - a))), from $(at "$a") to $(at "$b")"
    fi
  done
  # The one-minute load average (the machine's, this run's included), in
  # hundredths, sampled.
  read -r load _ </proc/loadavg
  load=$((10#${load/./}))
  load_sum=$((load_sum + load))
  ((load <= load_max)) || load_max=$load
  load_samples=$((load_samples + 1))
  ended=0
  for stage in "${stages[@]}"; do
    [[ -z ${shown[$stage]:-} ]] || ended=$((ended + 1))
  done
  for tree in "${planned[@]}"; do
    [[ -z ${shown[tree-$tree]:-} ]] || ended=$((ended + 1))
  done
  ((ended < ${#stages[@]} + ${#planned[@]})) || break
  sleep 2
done
wait
trap - INT TERM

total=$(elapsed $(($(now) - started)))
echo
echo "==== summary ===="
for tree in "${planned[@]}"; do
  printf '  %-22s %-7s %s\n' "tree ${tree_dir[$tree]}/" "${result[tree-$tree]}" "${times[tree-$tree]}"
done
for stage in "${stages[@]}"; do
  printf '  %-22s %-7s %s\n' "$stage" "${result[$stage]}" "${times[$stage]}"
  if [[ ${result[$stage]} == FAILED ]]; then
    # CTest's lists of the failed cases, when the stage ran any.
    awk '/^The following tests FAILED:/ { inside = 1; next }
      inside && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+/, "      "); print; next }
      { inside = 0 }' "$logs/$stage.log"
    echo "      (its output: build-logs/$stage.log, printed above)"
  fi
done
hundredths() { printf '%d.%02d' $(($1 / 100)) $(($1 % 100)); }
echo "  the load average (1 minute) during the run: $(hundredths $((load_sum / load_samples))) on average, at most $(hundredths "$load_max")"
if ((${#failed[@]})); then
  echo "==== FAILED: ${failed[*]} (the run took $total) ===="
  exit 1
fi
echo "==== all stages passed in $total ===="
