// The real daemon's metrics file, scraped through Debian's real node exporter
// (its text file collector) at each point the daemon writes it, after
// start-up and after a check, and once the orderly stop has removed it. Every
// scrape must show the file read without error and tandrel's series, and
// only those, with the values the daemon's story so far calls for (none
// after the stop). The cases that wait for the
// first check take about 90 seconds each; they are independent and run side
// by side under ctest -j.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/nodeExporter.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;
using Samples = std::map<std::string, double>;

constexpr char kFileName[] = "tandrel.prom";

// What tandrel's series should say, times aside.
struct Expected {
  int checks = 0;
  std::optional<int> agentUp;  // none: the series is absent
  int startsSucceeded = 0;
  int startsFailed = 0;
  int startsNotConfigured = 0;
  int notConfigured = 0;
  int metricsWriteFailures = 0;
};

// The samples of one scrape, which must have read the text file without
// error: nothing when the scrape itself fails.
std::optional<Samples> scrape(const NodeExporter& exporter) {
  const std::optional<std::string> body = exporter.Scrape();
  if (!body) return std::nullopt;
  return ParseSamples(*body);
}

// The series of `all` that tandrel wrote, with the times taken out.
Samples tandrelSeries(const Samples& all) {
  Samples own;
  for (const auto& [series, value] : all) {
    if (series.starts_with("tandrel_") &&
        series != "tandrel_start_time_seconds" &&
        series != "tandrel_last_check_timestamp_seconds") {
      own[series] = value;
    }
  }
  return own;
}

Samples expectedSeries(const Expected& e) {
  Samples s = {
      {"tandrel_build_info{version=\"" TANDREL_VERSION "\"}", 1},
      {"tandrel_checks_total", e.checks},
      {"tandrel_probe_failures_total", 0},
      {"tandrel_agent_starts_total{outcome=\"succeeded\"}", e.startsSucceeded},
      {"tandrel_agent_starts_total{outcome=\"failed\"}", e.startsFailed},
      {"tandrel_agent_starts_total{outcome=\"not_configured\"}",
       e.startsNotConfigured},
      {"tandrel_start_command_not_configured", e.notConfigured},
      {"tandrel_log_files_deleted_total", 0},
      {"tandrel_log_cleanup_failures_total", 0},
      {"tandrel_log_write_failures_total{output=\"stream\"}", 0},
      {"tandrel_log_write_failures_total{output=\"file\"}", 0},
      {"tandrel_metrics_write_failures_total", e.metricsWriteFailures},
  };
  if (e.agentUp) s["tandrel_agent_up"] = *e.agentUp;
  return s;
}

// A window of Unix times, whole seconds, both ends included.
struct Window {
  std::time_t from;
  std::time_t to;
};

// One scrape, checked against `e`: the node exporter read the file without
// error, tandrel's series are exactly the expected ones, the start time lies
// in `started`, and the last check's time in `lastCheck` (absent with no
// check). Returns the samples for a later comparison.
Samples expectScrape(const NodeExporter& exporter, const Expected& e,
                     Window started, std::optional<Window> lastCheck) {
  const std::optional<Samples> all = scrape(exporter);
  if (!all) {
    ADD_FAILURE() << "the scrape failed; the node exporter says:\n"
                  << exporter.Log();
    return {};
  }
  EXPECT_EQ(all->count("node_textfile_scrape_error"), 1u);
  EXPECT_EQ(all->at("node_textfile_scrape_error"), 0) << exporter.Log();
  EXPECT_EQ(tandrelSeries(*all), expectedSeries(e));
  const auto startTime = all->find("tandrel_start_time_seconds");
  if (startTime == all->end()) {
    ADD_FAILURE() << "no tandrel_start_time_seconds";
  } else {
    EXPECT_GE(startTime->second, started.from);
    EXPECT_LE(startTime->second, started.to);
  }
  const auto checkTime = all->find("tandrel_last_check_timestamp_seconds");
  if (!lastCheck) {
    EXPECT_EQ(checkTime, all->end()) << "a check time before any check";
  } else if (checkTime == all->end()) {
    ADD_FAILURE() << "no tandrel_last_check_timestamp_seconds";
  } else {
    EXPECT_GE(checkTime->second, lastCheck->from);
    EXPECT_LE(checkTime->second, lastCheck->to);
  }
  return *all;
}

// Stops the daemon with SIGTERM and checks that the orderly stop removed the
// metrics file, leaving nothing beside it, so that the node exporter serves
// no tandrel series at all (and the alerts on them stay quiet) and reads its
// directory without error.
void expectRemovedAtStop(Daemon& d, const NodeExporter& exporter,
                         const std::string& dir) {
  ASSERT_TRUE(d.Stop());
  ASSERT_TRUE(ExitedWith(d.WaitExit(kExit), 0)) << d.Stdout() << d.Stderr();
  EXPECT_EQ(DirectoryNames(dir), std::vector<std::string>{});
  const std::optional<Samples> after = scrape(exporter);
  ASSERT_TRUE(after) << exporter.Log();
  EXPECT_EQ(after->at("node_textfile_scrape_error"), 0) << exporter.Log();
  for (const auto& [series, value] : *after) {
    EXPECT_FALSE(series.starts_with("tandrel_")) << series;
  }
}

// Skips the case where the node exporter is missing.
#define REQUIRE_NODE_EXPORTER()                                      \
  do {                                                               \
    if (!NodeExporter::Installed()) GTEST_SKIP() << kNoNodeExporter; \
  } while (false)

// ---- after start-up, and the stop before any check ----

// The file is there once the daemon is up, under a path relative to its
// working directory, and holds the start-up state: no check, no start, no
// agent_up and no check time yet. A stop before any check removes it.
TEST(MetricsScrape, AfterStartUpThenAfterTheStop) {
  REQUIRE_NODE_EXPORTER();
  Daemon d;
  const std::string dir = d.Path("work/metrics");
  MakeDir(dir);
  d.WriteConfig("startPath=sh ../start.sh\nmetricsFile=metrics/tandrel.prom\n");
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stdout() << d.Stderr();
  ASSERT_TRUE(
      WaitFor([&] { return std::filesystem::exists(dir + "/" + kFileName); },
              kStartUp));
  const std::time_t after = std::time(nullptr);
  NodeExporter exporter;
  ASSERT_TRUE(exporter.Start(dir, kStartUp)) << exporter.Log();

  const Samples up = expectScrape(exporter, Expected{}, {before, after}, {});
  EXPECT_EQ(up.count("node_textfile_mtime_seconds{file=\"" + dir + "/" +
                     kFileName + "\"}"),
            1u);
  expectRemovedAtStop(d, exporter, dir);
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::kStopping, msg::kExited}));
}

// ---- after the first check, and the stop after it ----

struct CheckCase {
  const char* name;
  std::string psTable;    // what the fake ps shows below its header
  std::string startBody;  // start.sh
  Expected expected;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class MetricsAfterACheck : public ::testing::TestWithParam<CheckCase> {};

// The file named by an absolute path, after the first check: what that check
// found and did, and its time; then the stop removes it.
TEST_P(MetricsAfterACheck, ShowsWhatTheCheckFoundThenGoesAtTheStop) {
  REQUIRE_NODE_EXPORTER();
  const CheckCase& c = GetParam();
  Daemon d;
  const std::string dir = d.Path("work/metrics");
  MakeDir(dir);
  d.WriteConfig("startPath=sh ../start.sh\nmetricsFile=" + dir + "/" +
                kFileName + "\n");
  WriteFile(d.Path("start.sh"), c.startBody);
  d.SetProcessTable(c.psTable);
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stdout() << d.Stderr();
  const std::time_t after = std::time(nullptr);
  NodeExporter exporter;
  ASSERT_TRUE(exporter.Start(dir, kStartUp)) << exporter.Log();

  // The file is written when the check has ended, some time after its ps.
  ASSERT_TRUE(WaitFor([&] { return !d.PsCalls().empty(); }, kNextCheck))
      << d.Stdout() << d.Stderr();
  const std::time_t probed = d.PsCalls().at(0);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::optional<Samples> s = scrape(exporter);
        return s && s->count("tandrel_checks_total") == 1 &&
               s->at("tandrel_checks_total") == 1;
      },
      kStartUp))
      << ReadFile(dir + "/" + kFileName) << exporter.Log();
  expectScrape(exporter, c.expected, {before, after},
               Window{probed, std::time(nullptr)});
  expectRemovedAtStop(d, exporter, dir);
  EXPECT_EQ(d.PsCalls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsAfterACheck,
    ::testing::Values(
        CheckCase{"AgentRunning", kAgentPsLine, "touch ../started\n",
                  Expected{.checks = 1, .agentUp = 1}},
        CheckCase{"AgentStarted", "", "printf 'agent started'\n",
                  Expected{.checks = 1, .agentUp = 0, .startsSucceeded = 1}},
        CheckCase{"StartFailed", "", "exit 3\n",
                  Expected{.checks = 1, .agentUp = 0, .startsFailed = 1}},
        // Status 78 is the shipped start.sh saying it is not set up yet:
        // counted apart from the failures.
        CheckCase{"StartNotConfigured", "", "exit 78\n",
                  Expected{.checks = 1,
                           .agentUp = 0,
                           .startsNotConfigured = 1,
                           .notConfigured = 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a metrics file in a directory that is missing ----

struct MissingDirCase {
  const char* name;
  std::string startBody;
  // The messages after the banner, the failure's aside.
  Messages rest;
  bool madeByTheCheck;  // the start command makes the directory
};

void PrintTo(const MissingDirCase& c, std::ostream* os) { *os << c.name; }

class MetricsDirectoryMissing
    : public ::testing::TestWithParam<MissingDirCase> {};

// The write after start-up fails and is logged once, however many writes fail
// after it; the checks go on all the same. When the directory comes, the next
// write says so, and the file counts the writes that failed.
TEST_P(MetricsDirectoryMissing, LogsTheFailureOnceAndKeepsChecking) {
  const MissingDirCase& c = GetParam();
  if (c.madeByTheCheck) REQUIRE_NODE_EXPORTER();
  Daemon d;
  const std::string dir = d.Path("work/metrics");
  d.WriteConfig("startPath=sh ../start.sh\nmetricsFile=metrics/tandrel.prom\n");
  WriteFile(d.Path("start.sh"), c.startBody);
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(3, kStartUp)) << d.Stdout() << d.Stderr();
  ASSERT_TRUE(WaitFor([&] { return !d.PsCalls().empty(); }, kNextCheck))
      << d.Stdout() << d.Stderr();
  // The check's own lines, and the write after it.
  ASSERT_TRUE(d.WaitForLines(3 + c.rest.size() - 2, kStartUp)) << d.Stdout();

  std::optional<NodeExporter> exporter;
  if (c.madeByTheCheck) {
    exporter.emplace();
    ASSERT_TRUE(exporter->Start(dir, kStartUp)) << exporter->Log();
    expectScrape(*exporter,
                 Expected{.checks = 1,
                          .agentUp = 0,
                          .startsSucceeded = 1,
                          .metricsWriteFailures = 1},
                 {0, std::time(nullptr)},
                 Window{d.PsCalls().at(0), std::time(nullptr)});
  }
  ASSERT_TRUE(d.Stop());
  ASSERT_TRUE(ExitedWith(d.WaitExit(kExit), 0)) << d.Stdout() << d.Stderr();

  // The metrics file's lines come from its own source file.
  Messages messages = LogMessagesAnySource(d.Stdout());
  ASSERT_GE(messages.size(), 3u) << d.Stdout();
  // "open <dir>/.tandrel.prom.XXXXXX: no such file or directory", with the
  // temporary's random part.
  const std::string failure = messages[2];
  const std::string opening =
      std::string(msg::kMetricsFailing) + "open " + "metrics/.tandrel.prom.";
  EXPECT_TRUE(failure.starts_with(opening)) << failure;
  EXPECT_TRUE(failure.ends_with(": no such file or directory")) << failure;
  messages.erase(messages.begin() + 2);
  Messages expected = {msg::StartPath(kStartScript), msg::kBanner};
  expected.insert(expected.end(), c.rest.begin(), c.rest.end());
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(d.PsCalls().size(), 1u);
  if (c.madeByTheCheck) {
    // The check's write worked, and the stop removed the file.
    EXPECT_EQ(DirectoryNames(dir), std::vector<std::string>{});
  } else {
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsDirectoryMissing,
    ::testing::Values(
        // Both writes fail, after start-up and after the check; the stop
        // finds no file to remove, which is no failure.
        MissingDirCase{"StaysMissing",
                       "printf 'agent started'\n",
                       {msg::AgentMissing(kStartScript),
                        msg::kStarted + std::string("agent started"),
                        msg::kStopping, msg::kExited},
                       false},
        MissingDirCase{"MadeByTheStartCommand",
                       "mkdir metrics\nprintf 'agent started'\n",
                       {msg::AgentMissing(kStartScript),
                        msg::kStarted + std::string("agent started"),
                        msg::kMetricsWorking, msg::kStopping, msg::kExited},
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
