// The real daemon with its log directory taken away while it runs; its wall
// clock starts under the test clock so that midnight, where the fault shows,
// comes 20 seconds after start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/logLines.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

enum class LogDir { kDeleted, kReplacedByAFile };

struct LogDirCase {
  const char* name;
  LogDir fault;
};

void PrintTo(const LogDirCase& c, std::ostream* os) { *os << c.name; }

class LogDirectoryFault : public ::testing::TestWithParam<LogDirCase> {};

// The open day's file keeps taking lines whatever happens to its directory;
// the fault shows at the next set-up, at midnight. So the daemon's wall clock
// starts at 23:59:40 (the test clock), the fault
// comes right after start-up, the daily job runs 20 seconds later, and the
// check 90 seconds after start. Root is not bound by permissions, so the
// directory is made unusable by putting a regular file in its place.
TEST_P(LogDirectoryFault, MidnightCopesAndTheCheckRuns) {
  if (PortableBuild()) GTEST_SKIP() << kNoFakeTimeInPortable;
  ASSERT_TRUE(CanUseTestClock());
  const LogDir fault = GetParam().fault;
  Daemon d;
  d.WriteStartScript("printf started\n");
  const std::time_t start = TodayUtcAt("23:59:40");
  const std::string todayLog = UtcLogName(start);
  const std::string tomorrowLog = UtcLogName(start + 86400);
  StartOptions options;
  options.fakeClockStart = start;
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  ASSERT_EQ(d.LogNames(), std::vector<std::string>{todayLog});

  if (fault == LogDir::kDeleted) {
    std::filesystem::remove_all(d.Path("work/log"));
  } else {
    std::filesystem::rename(d.Path("work/log"), d.Path("work/log.moved"));
    WriteFile(d.Path("work/log"), "not a directory\n");
  }

  Messages expected{msg::StartPath(kStartScript), msg::kBanner};
  if (fault == LogDir::kReplacedByAFile) {
    expected.push_back("open log/" + tomorrowLog + ": not a directory");
    expected.push_back("open ./log/: not a directory");
  }
  expected.insert(expected.end(), {msg::AgentMissing(kStartScript),
                                   msg::kStarted + std::string("started")});
  ASSERT_TRUE(d.WaitForLines(expected.size(), kNextCheck)) << d.Stdout();
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  expected.insert(expected.end(), {msg::kStopping, msg::kExited});

  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessagesAnySource(out), expected);
  EXPECT_EQ(d.Stderr(), "");
  const std::vector<std::string> lines = SplitLines(out);
  // The check ran after midnight.
  ASSERT_EQ(lines.size(), expected.size());
  const auto check = LogLineTime(lines[expected.size() - 4]);
  ASSERT_TRUE(check);
  EXPECT_GE(*check, start + 20);

  if (fault == LogDir::kDeleted) {
    // Midnight made the directory again, 0755, with the new day's file,
    // which holds every line from midnight on; the lines before went with
    // the old file and stay on standard output.
    struct stat st {};
    ASSERT_EQ(::stat(d.Path("work/log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(d.LogNames(), std::vector<std::string>{tomorrowLog});
    std::string fromMidnight;
    for (size_t i = 2; i < lines.size(); ++i) fromMidnight += lines[i] + "\n";
    EXPECT_EQ(ReadFile(d.Path("work/log/" + tomorrowLog)), fromMidnight);
  } else {
    // Logging went on into the old day's file, wherever it now lies: it
    // holds every line, the two errors of midnight included.
    EXPECT_EQ(ReadFile(d.Path("work/log.moved/" + todayLog)), out);
    EXPECT_EQ(DirectoryNames(d.Path("work/log.moved")),
              std::vector<std::string>{todayLog});
    EXPECT_EQ(ReadFile(d.Path("work/log")), "not a directory\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogDirectoryFault,
    ::testing::Values(LogDirCase{"Deleted", LogDir::kDeleted},
                      LogDirCase{"ReplacedByAFile", LogDir::kReplacedByAFile}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
