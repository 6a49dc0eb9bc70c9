// metricsCost: the cost of one write of the metrics file, which the daemon
// makes after every check (and once after start-up) when
// metricsFile is set.
//
//   metricsCost DIR [WRITES [PAUSE_MS]]
//
// Sets the metrics file to DIR/tandrel.prom (metrics::SetUp, as main does),
// then calls metrics::Write() WRITES times (default 1000) on a thread of its
// own, as the check job's run thread does, and times every call on that
// thread's CPU clock (CLOCK_THREAD_CPUTIME_ID: user and system time, the
// file's creation, write, rename and the old file's unlink in the kernel
// included) and on the monotonic clock. With PAUSE_MS, every call comes
// after that long a sleep, as the checks find the host after idling.
//
// Prints key=value lines: the medians, the mean and the 90th percentile of
// the CPU time, the median wall time, the writing thread's context switches
// over all the timed writes (getrusage RUSAGE_THREAD: voluntary ones are
// waits, for the file system say; involuntary ones preemptions), the file's
// size, and its own count of failed writes, which must be 0 (else the status
// is 1, as when DIR/tandrel.prom is missing afterwards). The sleeps of
// PAUSE_MS fall outside what is counted and timed.

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "metrics/metrics.h"

namespace {

long long nowNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The value of the sample line `name` in the metrics text, or -1.
long long sample(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + " ")) {
      return std::atoll(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [WRITES [PAUSE_MS]]\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/tandrel.prom";
  const int writes = argc > 2 ? std::atoi(argv[2]) : 1000;
  const long pauseMs = argc > 3 ? std::atol(argv[3]) : 0;
  if (writes <= 0) {
    std::fprintf(stderr, "metricsCost: WRITES must be positive\n");
    return 2;
  }
  metrics::SetUp(path);

  std::vector<double> cpuUs, wallUs;
  long voluntary = 0, involuntary = 0;
  cpuUs.reserve(writes);
  wallUs.reserve(writes);
  std::thread run([&] {
    // The first write makes the file and brings the code in; not counted.
    metrics::Write();
    const timespec pause{pauseMs / 1000, pauseMs % 1000 * 1000000};
    for (int i = 0; i < writes; ++i) {
      if (pauseMs > 0) ::nanosleep(&pause, nullptr);
      rusage r0{};
      ::getrusage(RUSAGE_THREAD, &r0);
      const long long w0 = nowNs(CLOCK_MONOTONIC);
      const long long c0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
      metrics::Write();
      const long long c1 = nowNs(CLOCK_THREAD_CPUTIME_ID);
      const long long w1 = nowNs(CLOCK_MONOTONIC);
      rusage r1{};
      ::getrusage(RUSAGE_THREAD, &r1);
      voluntary += r1.ru_nvcsw - r0.ru_nvcsw;
      involuntary += r1.ru_nivcsw - r0.ru_nivcsw;
      cpuUs.push_back((c1 - c0) / 1000.0);
      wallUs.push_back((w1 - w0) / 1000.0);
    }
  });
  run.join();

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  struct stat st {};
  if (!in || ::stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "metricsCost: no %s after the writes\n", path.c_str());
    return 1;
  }
  const long long failures =
      sample(text.str(), "tandrel_metrics_write_failures_total");

  std::vector<double> sorted = cpuUs;
  std::sort(sorted.begin(), sorted.end());
  const double mean =
      std::accumulate(cpuUs.begin(), cpuUs.end(), 0.0) / cpuUs.size();
  std::printf("writes=%d\n", writes);
  std::printf("pause_ms=%ld\n", pauseMs);
  std::printf("cpu_us_median=%.1f\n", bench::Median(cpuUs));
  std::printf("cpu_us_mean=%.1f\n", mean);
  std::printf("cpu_us_p90=%.1f\n", sorted[sorted.size() * 9 / 10]);
  std::printf("wall_us_median=%.1f\n", bench::Median(wallUs));
  std::printf("voluntary_switches=%ld\n", voluntary);
  std::printf("involuntary_switches=%ld\n", involuntary);
  std::printf("file_bytes=%lld\n", static_cast<long long>(st.st_size));
  std::printf("file_mode=%o\n", static_cast<unsigned>(st.st_mode & 07777));
  std::printf("write_failures=%lld\n", failures);
  return failures == 0 ? 0 : 1;
}
