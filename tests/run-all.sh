#!/usr/bin/env bash
# Builds the daemon and every test and runs them, then the reliability checks,
# each stage under a header of its own, with its elapsed time:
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
#          packages) tests/packaging/rpmCheck.sh; then the arm64
#          build's unit and end-to-end tests under qemu-user
#                                             (build-packages/, build-arm64/)
#   reproducible
#          the packages built a second time in a copy of the tree, with the
#          other generator, the clock 400 days ahead, umask 077 and
#          /etc/tandrel present, and compared byte for byte with the arm64
#          stage's, as are the README's package and the test build's; on a
#          difference, diffoscope's report (tests/reproducible/compare.sh)
#                                 (build-packages/out, a temporary directory)
#
#   bash tests/run-all.sh             every stage, in that order
#   bash tests/run-all.sh asan fuzz   only the stages named
#
# The first stage that fails ends the script with a non-zero status, its
# finding in the output above the "FAILED" line.
set -euo pipefail
cd "$(dirname "$0")/.."
# Run from a unit whose output is the journal, the tests would hand this to
# the daemons they start, and a daemon whose standard error they left as
# it is would then write journal priorities there.
unset JOURNAL_STREAM
bash tests/install-deps.sh

jobs=$(nproc)
fuzz_seconds=60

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

# Prints the cases of the last ctest run in build directory $1 that skipped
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

# Runs ctest on build directory $1 with the remaining arguments, then lists
# what skipped, even when a case failed.
run_ctest() {
  local dir=$1 status=0
  shift
  ctest --test-dir "$dir" "$@" || status=$?
  report_skips "$dir"
  return "$status"
}

stage_build() {
  configure build -DTANDREL_WERROR=ON
  cmake --build build -j"$jobs"
  # End-to-end cases mostly wait for the daemon, so run many at once. The
  # fleet has a stage of its own.
  run_ctest build --output-on-failure -j8 -LE '^fleet$'
}

# The simulated fleet (label fleet), on the normal build. Run alone, it
# builds what it needs in build/ first; after the build stage that is done.
stage_fleet() {
  configure build -DTANDREL_WERROR=ON
  cmake --build build -j"$jobs" --target tandrel
  run_ctest build --output-on-failure -L '^fleet$'
}

# GCC warns falsely about uninitialised values in sanitized code (inside
# libstdc++'s <regex> here), so the sanitized builds leave that warning out
# and do not make warnings errors; the normal build does.
sanitized_flags=(-DTANDREL_WERROR=OFF -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized)

stage_asan() {
  configure build-asan -DTANDREL_SANITIZE=address,undefined \
    "${sanitized_flags[@]}"
  cmake --build build-asan -j"$jobs"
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
    run_ctest build-asan --output-on-failure -j8 \
    -L '^(unit|e2e)$'
}

stage_tsan() {
  configure build-tsan -DTANDREL_SANITIZE=thread "${sanitized_flags[@]}"
  cmake --build build-tsan -j"$jobs" --target tandrel_unit_tests
  # Only the unit tests are built, and only the cases labelled unit run (so
  # neither packaging.check nor the end-to-end programs' placeholders for
  # programs not built). The cases that cannot work under ThreadSanitizer
  # skip themselves, and the list after the run gives their reasons.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_ctest build-tsan --output-on-failure -j8 -L '^unit$'
}

stage_tsa() {
  configure build-tsa -DCMAKE_CXX_COMPILER=clang++ -DTANDREL_THREAD_SAFETY=ON
  # Only built: the analysis runs in the compiler. The tests themselves run
  # in the other stages.
  cmake --build build-tsa -j"$jobs" --target tandrel tandrel_unit_tests
}

stage_fuzz() {
  configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTANDREL_FUZZ=ON
  cmake --build build-fuzz -j"$jobs" --target initConfig_fuzzer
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

# The package made from build/ under a real systemd and the container image
# under podman. Run alone, it builds what it needs in build/ first (the
# package needs the whole tree built); after the build stage that is done.
stage_system() {
  configure build -DTANDREL_WERROR=ON
  cmake --build build -j"$jobs"
  bash tests/system/run.sh build .
}

# Both architectures' packages, then the arm64 daemon and its tests, built
# with Debian's cross compiler (cmake/aarch64-linux-gnu.cmake) and run under
# qemu-user. The cases that cannot work under the emulator skip themselves,
# and the list after the run gives their reasons (tests/support/emulation.h).
packages_made=0
stage_arm64() {
  bash packaging/packages.sh build-packages/out
  packages_made=1
  local deb findings status=0
  for deb in build-packages/out/*.deb; do
    echo "---- $deb"
    dpkg-deb -f "$deb" Package Version Architecture Depends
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

  bash tests/arm64/emulatorRoot.sh "$PWD/build-arm64-root"
  configure build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake \
    -DTANDREL_WERROR=ON -DTANDREL_QEMU_ROOT="$PWD/build-arm64-root"
  cmake --build build-arm64 -j"$jobs"
  # The arm64 daemon carries the hardening of the amd64 one.
  bash tests/build/hardening.sh build-arm64/tandrel
  run_ctest build-arm64 --output-on-failure -j8 -L '^(unit|e2e)$'
}

# The packages a second time, every way differently, against the arm64
# stage's (the first build). Run alone, it makes the first build itself.
stage_reproducible() {
  if ((!packages_made)); then
    bash packaging/packages.sh build-packages/out
  fi
  bash tests/reproducible/compare.sh build-packages/out
}

stages=(build fleet asan tsan tsa fuzz system arm64 reproducible)
if (($#)); then
  for s in "$@"; do
    if [[ ! " ${stages[*]} " == *" $s "* ]]; then
      echo "unknown stage: $s (stages: ${stages[*]})" >&2
      exit 2
    fi
  done
  stages=("$@")
fi

elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

current=
started=$SECONDS
summary=()
on_exit() {
  local status=$?
  if ((status != 0)) && [[ -n $current ]]; then
    echo "==== FAILED: $current after $(elapsed $((SECONDS - stage_start))) ===="
  fi
}
trap on_exit EXIT

for current in "${stages[@]}"; do
  echo
  echo "==== $current ===="
  stage_start=$SECONDS
  "stage_$current"
  summary+=("$current $(elapsed $((SECONDS - stage_start)))")
  echo "==== $current passed in $(elapsed $((SECONDS - stage_start))) ===="
done
current=

echo
echo "==== all stages passed in $(elapsed $((SECONDS - started))) ===="
printf '  %s\n' "${summary[@]}"
