// The metrics file's state and life: which check's findings stand when
// checks overlap, what a killed writer left is removed at start-up, the
// orderly stop removes the file, and the log clean-up's counts reach it.

#include "metrics/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "common/logInit.h"
#include "support/files.h"
#include "support/logCapture.h"
#include "support/messages.h"
#include "support/metricSamples.h"
#include "support/tempDir.h"

namespace {

using metrics::CheckResult;
using Probe = CheckResult::Probe;
using Start = CheckResult::Start;
using tandrel_test::DirectoryNames;
using tandrel_test::MakeDir;
using tandrel_test::MetricSamples;
using tandrel_test::ReadFile;
using tandrel_test::TempDir;
using tandrel_test::WriteFile;

// Undoes metrics::SetUp at the end of a test.
struct MetricsOff {
  ~MetricsOff() { metrics::SetUp(""); }
};

// Checks recorded out of their probes' order, as overlapping checks end: the
// gauges follow the check whose probe answered last, the counters count
// every check.
TEST(MetricsTest, TheLatestProbeStandsWhateverOrderChecksEndIn) {
  MetricsOff off;
  struct Check {
    int probe;  // the probes' order: 1 answered first
    Probe found;
    Start start;
  };
  struct Case {
    const char* name;
    std::vector<Check> ends;  // in the order the checks end
    const char* up;           // "-": absent
    const char* notConfigured;
    const char* succeeded;
    const char* failed;
    const char* notConfiguredStarts;
  } cases[] = {
      {"a start runs on past the next check, which finds the agent",
       {{2, Probe::kAgentUp, Start::kNotRun},
        {1, Probe::kAgentMissing, Start::kSucceeded}},
       "1",
       "0",
       "1",
       "0",
       "0"},
      {"the same in order",
       {{1, Probe::kAgentMissing, Start::kSucceeded},
        {2, Probe::kAgentUp, Start::kNotRun}},
       "1",
       "0",
       "1",
       "0",
       "0"},
      {"an older probe failure after a newer finding",
       {{2, Probe::kAgentMissing, Start::kFailed},
        {1, Probe::kFailed, Start::kNotRun}},
       "0",
       "0",
       "0",
       "1",
       "0"},
      {"a newer probe failure clears the finding",
       {{1, Probe::kAgentUp, Start::kNotRun},
        {2, Probe::kFailed, Start::kNotRun}},
       "-",
       "0",
       "0",
       "0",
       "0"},
      {"an older 78 after a newer start that worked",
       {{2, Probe::kAgentMissing, Start::kSucceeded},
        {1, Probe::kAgentMissing, Start::kNotConfigured}},
       "0",
       "0",
       "1",
       "0",
       "1"},
      {"a newer 78 after an older start that worked",
       {{1, Probe::kAgentMissing, Start::kSucceeded},
        {2, Probe::kAgentMissing, Start::kNotConfigured}},
       "0",
       "1",
       "1",
       "0",
       "1"},
      {"a newer check without a start keeps the older start's 78",
       {{1, Probe::kAgentMissing, Start::kNotConfigured},
        {2, Probe::kAgentUp, Start::kNotRun}},
       "1",
       "1",
       "0",
       "0",
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::SetUp("");
    // Real orders, taken as the probes answer.
    std::map<int, std::uint64_t> order;
    for (int i = 1; i <= static_cast<int>(c.ends.size()); ++i) {
      order[i] = metrics::NextProbeOrder();
    }
    for (const Check& check : c.ends) {
      metrics::Record({check.found, check.start, order.at(check.probe)});
    }
    std::map<std::string, std::string> m = MetricSamples(metrics::Text());
    EXPECT_EQ(m["tandrel_checks_total"], std::to_string(c.ends.size()));
    EXPECT_EQ(m.count("tandrel_agent_up") ? m["tandrel_agent_up"] : "-", c.up);
    EXPECT_EQ(m["tandrel_start_command_not_configured"], c.notConfigured);
    EXPECT_EQ(m["tandrel_agent_starts_total{outcome=\"succeeded\"}"],
              c.succeeded);
    EXPECT_EQ(m["tandrel_agent_starts_total{outcome=\"failed\"}"], c.failed);
    EXPECT_EQ(m["tandrel_agent_starts_total{outcome=\"not_configured\"}"],
              c.notConfiguredStarts);
  }
}

// A writer killed between its temporary and the rename leaves
// ".tandrel.prom.XXXXXX" behind; the next start removes such files and
// nothing else, then writes the file.
TEST(MetricsTest, StartUpRemovesWhatAKilledWriterLeft) {
  MetricsOff off;
  TempDir dir;
  MakeDir("m");
  for (const char* name :
       {".tandrel.prom.Ab9XyZ", ".tandrel.prom.000000", ".tandrel.prom.abc",
        ".tandrel.prom.Ab9XyZ7", ".tandrel.prom.Ab-XyZ", "tandrel.prom.Ab9XyZ",
        ".other.prom.Ab9XyZ", "other.prom"}) {
    WriteFile(std::string("m/") + name, "x 1\n");
  }
  MakeDir("m/.tandrel.prom.DIR123");
  metrics::SetUp("m/tandrel.prom");
  metrics::WriteAfterStartUp();
  EXPECT_EQ(
      DirectoryNames("m"),
      (std::vector<std::string>{".other.prom.Ab9XyZ", ".tandrel.prom.Ab-XyZ",
                                ".tandrel.prom.Ab9XyZ7", ".tandrel.prom.DIR123",
                                ".tandrel.prom.abc", "other.prom",
                                "tandrel.prom", "tandrel.prom.Ab9XyZ"}));
  EXPECT_EQ(MetricSamples(ReadFile("m/tandrel.prom"))["tandrel_checks_total"],
            "0");
}

// The orderly stop removes the file, and a file already gone is no failure.
// One that cannot be removed is logged, once.
TEST(MetricsTest, TheStopRemovesTheFile) {
  MetricsOff off;
  TempDir dir;
  tandrel_test::LogCapture log;
  MakeDir("m");
  metrics::SetUp("m/tandrel.prom");
  metrics::WriteAfterStartUp();
  ASSERT_EQ(DirectoryNames("m"), std::vector<std::string>{"tandrel.prom"});
  metrics::RemoveAtStop();
  EXPECT_EQ(DirectoryNames("m"), std::vector<std::string>{});
  metrics::RemoveAtStop();
  EXPECT_EQ(log.Text(), "");

  // A path through a regular file: unlink fails with ENOTDIR.
  WriteFile("plain", "");
  metrics::SetUp("plain/tandrel.prom");
  metrics::RemoveAtStop();
  metrics::RemoveAtStop();
  const std::vector<std::string> lines = tandrel_test::SplitLines(log.Text());
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_TRUE(
      lines[0].ends_with(std::string(tandrel_test::msg::kMetricsFailing) +
                         "unlink plain/tandrel.prom: not a directory"))
      << lines[0];
}

// The daily clean-up's deletions reach the file's counter, one per log file
// deleted.
TEST(MetricsTest, CountsTheLogFilesTheCleanUpDeletes) {
  MetricsOff off;
  TempDir dir;
  tandrel_test::LogCapture log;
  metrics::SetUp("");
  const std::string series = "tandrel_log_files_deleted_total";
  const long long before = std::stoll(MetricSamples(metrics::Text())[series]);
  MakeDir("log");
  const time_t old = ::time(nullptr) - 40 * 86400;
  for (const char* name : {"2020-01-01.log", "2020-01-02.log", "keep.txt"}) {
    const std::string path = std::string("log/") + name;
    WriteFile(path, "line\n");
    const timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  WriteFile("log/2020-01-03.log", "recent\n");

  DelHisLogFiles("./log/", "30");

  EXPECT_EQ(DirectoryNames("log"),
            (std::vector<std::string>{"2020-01-03.log", "keep.txt"}));
  EXPECT_EQ(std::stoll(MetricSamples(metrics::Text())[series]), before + 2);
  EXPECT_EQ(
      MetricSamples(metrics::Text())["tandrel_log_cleanup_failures_total"],
      "0");
}

}  // namespace
