// checkCost: the cost of one agent check against the bare probe.
//
//   checkCost [PAIRS [PAUSE_MS]]
//
// Runs the probe pipeline PAIRS times (default 40) each way, alternating
// which way goes first in a pair:
//   runner  as the daemon does it: a new thread that calls
//           platform::RunProgram("bash", {"bash", "-c", probe}), which looks
//           bash up through PATH, spawns it on two pipes, reads both to end of
//           file and reaps it; the calling thread joins it;
//   bare    posix_spawnp of "bash -c probe" with its output on /dev/null,
//           then waitpid.
// Each run is timed on the monotonic clock (wall) and on this process's CPU
// clock (CLOCK_PROCESS_CPUTIME_ID: every thread of the process, ended ones
// included, children excluded), so the CPU figure is what the check costs
// the daemon itself; the children's CPU (the probe's processes, reaped by
// bash and bash by us) is the growth of getrusage(RUSAGE_CHILDREN). Prints
// key=value lines: the medians of both ways, their ratio, and the median of
// the per-pair ratios.
//
// Back to back, the runs find caches, TLBs and page tables warm. The daemon
// checks every 90 seconds, after everything it touches has gone cold; with
// PAUSE_MS, every run (of either way) comes after that long a sleep.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "platform/process.h"

extern char** environ;

namespace {

constexpr char kProbe[] =
    "ps -ef|grep norvane-agent-release|grep -v grep|awk '{printf $2}'";

long long nowNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long childrenCpuNs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000LL +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000LL;
}

struct Cost {
  long long wallNs;
  long long cpuNs;
  long long childNs;
};

std::string lastOutput;

Cost runner() {
  const long long k0 = childrenCpuNs();
  const long long w0 = nowNs(CLOCK_MONOTONIC);
  const long long c0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
  std::thread run([] {
    const platform::Result<platform::OutputBuffer> out =
        platform::RunProgram("bash", {"bash", "-c", kProbe}, 1024 * 1024);
    if (!out) {
      std::fprintf(stderr, "checkCost: probe failed: %s\n",
                   out.error().text.c_str());
      std::exit(1);
    }
    lastOutput = std::string(out->view());
  });
  run.join();
  return {nowNs(CLOCK_MONOTONIC) - w0, nowNs(CLOCK_PROCESS_CPUTIME_ID) - c0,
          childrenCpuNs() - k0};
}

Cost bare() {
  const long long k0 = childrenCpuNs();
  const long long w0 = nowNs(CLOCK_MONOTONIC);
  const long long c0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"),
                  const_cast<char*>(kProbe), nullptr};
  pid_t pid;
  if (int err = ::posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ);
      err != 0) {
    std::fprintf(stderr, "checkCost: posix_spawnp: error %d\n", err);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return {nowNs(CLOCK_MONOTONIC) - w0, nowNs(CLOCK_PROCESS_CPUTIME_ID) - c0,
          childrenCpuNs() - k0};
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 40;
  const long pauseMs = argc > 2 ? std::atol(argv[2]) : 0;
  // Bring bash, ps, grep and awk into the page cache for both ways.
  for (int i = 0; i < 3; ++i) {
    runner();
    bare();
  }
  auto rest = [pauseMs] {
    if (pauseMs <= 0) return;
    const timespec pause{pauseMs / 1000, pauseMs % 1000 * 1000000};
    ::nanosleep(&pause, nullptr);
  };
  std::vector<double> runWall, bareWall, runCpu, bareCpu, runChild, bareChild,
      ratios;
  for (int i = 0; i < pairs; ++i) {
    Cost r, b;
    if (i % 2 == 0) {
      rest();
      r = runner();
      rest();
      b = bare();
    } else {
      rest();
      b = bare();
      rest();
      r = runner();
    }
    runWall.push_back(r.wallNs / 1e6);
    bareWall.push_back(b.wallNs / 1e6);
    runCpu.push_back(r.cpuNs / 1e6);
    bareCpu.push_back(b.cpuNs / 1e6);
    runChild.push_back(r.childNs / 1e6);
    bareChild.push_back(b.childNs / 1e6);
    ratios.push_back(static_cast<double>(r.wallNs) / b.wallNs);
  }
  double runCpuSum = 0;
  for (double c : runCpu) runCpuSum += c;
  std::printf("pairs=%d\n", pairs);
  std::printf("pause_ms=%ld\n", pauseMs);
  std::printf("probe_output=%s\n", lastOutput.c_str());
  std::printf("runner_wall_ms=%.3f\n", bench::Median(runWall));
  std::printf("bare_wall_ms=%.3f\n", bench::Median(bareWall));
  std::printf("wall_ratio=%.4f\n",
              bench::Median(runWall) / bench::Median(bareWall));
  std::printf("pair_ratio_median=%.4f\n", bench::Median(ratios));
  std::printf("runner_cpu_ms=%.4f\n", bench::Median(runCpu));
  std::printf("runner_cpu_mean_ms=%.4f\n", runCpuSum / pairs);
  std::printf("bare_cpu_ms=%.4f\n", bench::Median(bareCpu));
  std::printf("runner_children_cpu_ms=%.3f\n", bench::Median(runChild));
  std::printf("bare_children_cpu_ms=%.3f\n", bench::Median(bareChild));
  return 0;
}
