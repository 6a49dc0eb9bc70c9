#include "metrics/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logInit.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/logger.h"
#include "platform/metricsText.h"
#include "platform/mutex.h"
#include "platform/replaceFile.h"

namespace metrics {

namespace {

// Seconds since the Unix epoch, now.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The samples of the file, in its order. Each has a piece of text made once
// (its metric's HELP and TYPE lines when it is the metric's first sample,
// then its name and labels), to which a write adds the value.
enum Sample : std::size_t {
  kBuildInfo,
  kStartTime,
  kLastCheck,  // absent before the first check
  kChecks,
  kAgentUp,  // absent until a probe has worked
  kProbeFailures,
  kStartsSucceeded,
  kStartsFailed,
  kStartsNotConfigured,
  kNotConfigured,
  kLogFilesDeleted,
  kLogCleanupFailures,
  kLogWriteFailuresStream,
  kLogWriteFailuresFile,
  kMetricsWriteFailures,
  kSampleCount
};

using Pieces = std::array<std::string, kSampleCount>;

// The constant pieces of the text. The names are what dashboards and alert
// rules use: keep them.
Pieces makePieces() {
  using Type = platform::MetricsText::Type;
  platform::MetricsText m;
  Pieces p;
  m.Begin("tandrel_build_info", Type::kGauge,
          "The running Tandrel's version, always 1.");
  m.SampleName("tandrel_build_info", {{"version", TANDREL_VERSION}});
  p[kBuildInfo] = m.Take();
  m.Begin("tandrel_start_time_seconds", Type::kGauge,
          "Unix time at which the daemon started.");
  m.SampleName("tandrel_start_time_seconds", {});
  p[kStartTime] = m.Take();
  m.Begin("tandrel_last_check_timestamp_seconds", Type::kGauge,
          "Unix time at the end of the latest agent check.");
  m.SampleName("tandrel_last_check_timestamp_seconds", {});
  p[kLastCheck] = m.Take();
  m.Begin("tandrel_checks_total", Type::kCounter,
          "Agent checks run since the daemon started.");
  m.SampleName("tandrel_checks_total", {});
  p[kChecks] = m.Take();
  m.Begin("tandrel_agent_up", Type::kGauge,
          "1 when the latest check found the agent running, 0 when it "
          "found it missing.");
  m.SampleName("tandrel_agent_up", {});
  p[kAgentUp] = m.Take();
  m.Begin("tandrel_probe_failures_total", Type::kCounter,
          "Checks whose look at the process table failed.");
  m.SampleName("tandrel_probe_failures_total", {});
  p[kProbeFailures] = m.Take();
  m.Begin("tandrel_agent_starts_total", Type::kCounter,
          "Runs of the start command for a missing agent, by outcome: "
          "not_configured is the exit status 78, failed any other failure.");
  m.SampleName("tandrel_agent_starts_total", {{"outcome", "succeeded"}});
  p[kStartsSucceeded] = m.Take();
  m.SampleName("tandrel_agent_starts_total", {{"outcome", "failed"}});
  p[kStartsFailed] = m.Take();
  m.SampleName("tandrel_agent_starts_total", {{"outcome", "not_configured"}});
  p[kStartsNotConfigured] = m.Take();
  m.Begin("tandrel_start_command_not_configured", Type::kGauge,
          "1 when the latest start command exited with status 78: it is "
          "not configured yet.");
  m.SampleName("tandrel_start_command_not_configured", {});
  p[kNotConfigured] = m.Take();
  m.Begin("tandrel_log_files_deleted_total", Type::kCounter,
          "Old log files deleted by the daily clean-up.");
  m.SampleName("tandrel_log_files_deleted_total", {});
  p[kLogFilesDeleted] = m.Take();
  m.Begin("tandrel_log_cleanup_failures_total", Type::kCounter,
          "Failures of the daily clean-up of old log files.");
  m.SampleName("tandrel_log_cleanup_failures_total", {});
  p[kLogCleanupFailures] = m.Take();
  m.Begin("tandrel_log_write_failures_total", Type::kCounter,
          "Log lines that could not be written, by output: standard output "
          "or error (stream), the day's log file (file).");
  m.SampleName("tandrel_log_write_failures_total", {{"output", "stream"}});
  p[kLogWriteFailuresStream] = m.Take();
  m.SampleName("tandrel_log_write_failures_total", {{"output", "file"}});
  p[kLogWriteFailuresFile] = m.Take();
  m.Begin("tandrel_metrics_write_failures_total", Type::kCounter,
          "Writes of this file that failed.");
  m.SampleName("tandrel_metrics_write_failures_total", {});
  p[kMetricsWriteFailures] = m.Take();
  return p;
}

// What the checks found since the daemon started.
struct CheckTally {
  std::int64_t checks = 0;
  std::int64_t lastCheckEnd = 0;  // Unix time; 0 before the first check
  std::optional<bool> agentUp;    // none before a probe that worked
  std::int64_t probeFailures = 0;
  std::int64_t startsSucceeded = 0;
  std::int64_t startsFailed = 0;
  std::int64_t startsNotConfigured = 0;
  bool notConfigured = false;  // the latest start exited with status 78
  // The probe orders behind agentUp and notConfigured.
  std::uint64_t probeOrder = 0;
  std::uint64_t startOrder = 0;
};

std::atomic<std::uint64_t> lastProbeOrder{0};

// The metrics file's path, empty for none, and the daemon's start time: set
// by SetUp before the scheduler starts, only read afterwards.
std::string metricsFile;
std::int64_t startTime = 0;

// The check job's threads count, the threads that write read, and a write
// takes its snapshot and replaces the file in one go, so writes land in the
// order of their snapshots: all under mu.
platform::Mutex mu;
CheckTally tally GUARDED_BY(mu);
std::int64_t writeFailures GUARDED_BY(mu) = 0;
// Whether the latest write failed. Only a change is logged.
bool failing GUARDED_BY(mu) = false;
// The text's constant pieces, made once.
Pieces pieces GUARDED_BY(mu);

// The file's text as the parts that a write hands to the file one after the
// other: the constant pieces, each followed by its value's text. Nothing is
// copied and nothing allocated for it.
struct Parts {
  std::array<std::string_view, 2 * kSampleCount> parts;
  std::size_t count = 0;
  std::array<platform::MetricsText::ValueText, kSampleCount> values;

  std::span<const std::string_view> view() const {
    return {parts.data(), count};
  }
};
Parts parts GUARDED_BY(mu);

// Fills `out` with the file's text for `t`, the pieces `p` as its constant
// parts.
void render(Parts& out, const Pieces& p, const CheckTally& t,
            std::int64_t failures) {
  out.count = 0;
  auto sample = [&](Sample s, std::int64_t value) {
    out.parts[out.count++] = p[s];
    platform::MetricsText::ValueText& text = out.values[s];
    out.parts[out.count++] = std::string_view(
        text.data, platform::MetricsText::FormatValue(value, text));
  };
  sample(kBuildInfo, 1);
  sample(kStartTime, startTime);
  if (t.checks > 0) sample(kLastCheck, t.lastCheckEnd);
  sample(kChecks, t.checks);
  if (t.agentUp) sample(kAgentUp, *t.agentUp ? 1 : 0);
  sample(kProbeFailures, t.probeFailures);
  sample(kStartsSucceeded, t.startsSucceeded);
  sample(kStartsFailed, t.startsFailed);
  sample(kStartsNotConfigured, t.startsNotConfigured);
  sample(kNotConfigured, t.notConfigured ? 1 : 0);
  const LogCleanupCounts cleanup = logCleanupCounts();
  sample(kLogFilesDeleted, static_cast<std::int64_t>(cleanup.deleted));
  sample(kLogCleanupFailures, static_cast<std::int64_t>(cleanup.failures));
  const platform::LogWriteFailures logFailures =
      platform::CountLogWriteFailures();
  sample(kLogWriteFailuresStream,
         static_cast<std::int64_t>(logFailures.stream));
  sample(kLogWriteFailuresFile, static_cast<std::int64_t>(logFailures.file));
  sample(kMetricsWriteFailures, failures);
}

// What a write or removal has to say once the lock is let go.
struct Outcome {
  std::optional<platform::Error> failed;  // set when writing starts to fail
  bool recovered = false;                 // it works again
};

// Counts the outcome `err` of a write or removal, returning what to log.
Outcome account(std::optional<platform::Error> err) REQUIRES(mu) {
  Outcome o;
  if (err) {
    ++writeFailures;
    if (!std::exchange(failing, true)) o.failed = std::move(err);
  } else {
    o.recovered = std::exchange(failing, false);
  }
  return o;
}

void log(const Outcome& o) {
  if (o.failed) TLOG_WARNING("指标文件写入失败:", *o.failed);
  if (o.recovered) TLOG("指标文件写入已恢复正常");
}

// Removes the temporaries ".<name>.XXXXXX" that ReplaceFile makes beside
// `path`, as a writer killed before its rename leaves them; the first
// failure, if any. Six characters of mkostemp's alphabet end each name; the
// file itself and other names are left alone.
std::optional<platform::Error> removeLeftovers(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix =
      "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  platform::Result<std::vector<platform::DirEntry>> entries =
      platform::ReadDirSorted(dir);
  // A directory that cannot be listed cannot be written in either: the
  // write that follows says why.
  if (!entries) return std::nullopt;
  std::optional<platform::Error> first;
  for (const platform::DirEntry& e : *entries) {
    if (e.isDir || e.name.size() != prefix.size() + 6 ||
        !e.name.starts_with(prefix)) {
      continue;
    }
    const std::string_view suffix =
        std::string_view(e.name).substr(prefix.size());
    if (suffix.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "abcdefghijklmnopqrstuvwxyz0123456789") !=
        std::string_view::npos) {
      continue;
    }
    const std::string leftover = platform::JoinPath(dir, e.name);
    if (::unlink(leftover.c_str()) != 0 && errno != ENOENT && !first) {
      first = platform::PathError("unlink", leftover, errno);
    }
  }
  return first;
}

}  // namespace

std::uint64_t NextProbeOrder() { return ++lastProbeOrder; }

void SetUp(std::string path) {
  metricsFile = std::move(path);
  startTime = unixNow();
  platform::MutexLock lock(mu);
  tally = CheckTally{};
  writeFailures = 0;
  failing = false;
  // Only a write needs them, and only when there is a file to write; Text
  // makes them when it is called first.
  if (!metricsFile.empty() && pieces[kBuildInfo].empty()) {
    pieces = makePieces();
  }
}

void Record(const CheckResult& result) {
  using Probe = CheckResult::Probe;
  using Start = CheckResult::Start;
  const std::uint64_t order =
      result.order != 0 ? result.order : NextProbeOrder();
  const std::int64_t now = unixNow();
  platform::MutexLock lock(mu);
  ++tally.checks;
  tally.lastCheckEnd = std::max(tally.lastCheckEnd, now);
  if (result.probe == Probe::kFailed) ++tally.probeFailures;
  switch (result.start) {
    case Start::kNotRun:
      break;
    case Start::kSucceeded:
      ++tally.startsSucceeded;
      break;
    case Start::kFailed:
      ++tally.startsFailed;
      break;
    case Start::kNotConfigured:
      ++tally.startsNotConfigured;
      break;
  }
  if (order > tally.probeOrder) {
    tally.probeOrder = order;
    if (result.probe == Probe::kAgentUp ||
        result.probe == Probe::kAgentMissing) {
      tally.agentUp = result.probe == Probe::kAgentUp;
    } else {
      tally.agentUp.reset();
    }
  }
  if (result.start != Start::kNotRun && order > tally.startOrder) {
    tally.startOrder = order;
    tally.notConfigured = result.start == Start::kNotConfigured;
  }
}

std::string Text() {
  platform::MutexLock lock(mu);
  if (pieces[kBuildInfo].empty()) pieces = makePieces();
  Parts rendered;
  render(rendered, pieces, tally, writeFailures);
  std::string text;
  for (const std::string_view part : rendered.view()) text += part;
  return text;
}

void Write() {
  if (metricsFile.empty()) return;
  Outcome o;
  try {
    platform::MutexLock lock(mu);
    render(parts, pieces, tally, writeFailures);
    o = account(platform::ReplaceFile(metricsFile, parts.view(), 0644));
  } catch (...) {
    // Out of memory for the text or the temporary's name: this write is
    // lost, the next one tries again.
    return;
  }
  try {
    log(o);
  } catch (...) {
    // Nor a log line: the next change is logged.
  }
}

void WriteAfterStartUp() {
  if (metricsFile.empty()) return;
  std::optional<platform::Error> err;
  try {
    err = removeLeftovers(metricsFile);
  } catch (...) {
    // Out of memory for the listing: the leftovers wait for the next start.
  }
  // Not a write of the file, so not counted as one; but said, since a
  // leftover that stays is a file the operator has to remove.
  if (err) {
    try {
      TLOG_WARNING("指标文件写入失败:", *err);
    } catch (...) {
    }
  }
  Write();
}

void RemoveAtStop() {
  if (metricsFile.empty()) return;
  Outcome o;
  try {
    platform::MutexLock lock(mu);
    // A file that is not there (never written) is no failure; nor is a
    // removal a write that works again.
    if (::unlink(metricsFile.c_str()) != 0 && errno != ENOENT) {
      o = account(platform::PathError("unlink", metricsFile, errno));
    }
  } catch (...) {
    return;
  }
  try {
    log(o);
  } catch (...) {
    // Nor a log line: the stop goes on.
  }
}

}  // namespace metrics
