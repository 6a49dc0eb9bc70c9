// The real daemon across a local midnight. The test clock starts its wall
// clock at 23:59:50 local time while its monotonic clock stays real, so the
// daily job falls due about ten seconds after start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/dayFiles.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/scopedEnv.h"
#include "support/waitFor.h"

namespace {

using namespace tandrel_test;

constexpr char kStartCommand[] = "echo started";

// A local date, and its 23:59:50.
struct LocalDate {
  int year, month, day;
  std::time_t lateEvening;
  // "YYYY-MM-DD", or with `sep` between the parts.
  std::string Text(char sep = '-') const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d", year, sep, month, sep,
                  day);
    return buf;
  }
};

// The local date of `t` in the process's zone.
LocalDate localDate(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  LocalDate date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0};
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 50;
  tm.tm_isdst = -1;
  date.lateEvening = std::mktime(&tm);
  return date;
}

// Today's date in `zone`, and the day after.
std::pair<LocalDate, LocalDate> todayAndTomorrow(const std::string& zone) {
  ScopedZone in(zone);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = 12;  // clear of any shift at midnight
  tm.tm_isdst = -1;
  return {localDate(now), localDate(std::mktime(&tm))};
}

void setAge(const std::string& path, long long seconds) {
  const struct timespec times[2] = {
      {0, UTIME_OMIT}, {static_cast<time_t>(std::time(nullptr) - seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The zone, and why it is there.
struct Zone {
  const char* tz;
  const char* why;
};

void PrintTo(const Zone& zone, std::ostream* os) { *os << zone.tz; }

class MidnightTest : public ::testing::TestWithParam<Zone> {};

// Over midnight: the start-up lines stay in the old day's file, everything
// after goes to the new day's file, the old ".log" files are deleted with a
// line each, and the new file survives the cleanup that runs right after it
// was made. Standard output carries the same bytes as the two files together.
TEST_P(MidnightTest, SwitchesFileAndDeletesOldLogs) {
  if (PortableBuild()) GTEST_SKIP() << kNoFakeTimeInPortable;
  ASSERT_TRUE(CanUseTestClock());
  const Zone zone = GetParam();
  SCOPED_TRACE(zone.why);
  const auto [today, tomorrow] = todayAndTomorrow(zone.tz);

  // The daemon in a deployment of its own, where the fake ps shows the agent
  // running, so no start command runs. The files' times are real ones, and
  // the daemon's clock is at most a day away from the real clock, so these
  // ages hold for it too.
  Daemon daemon;
  daemon.WriteConfig(std::string("startPath=") + kStartCommand + "\n");
  daemon.SetProcessTable(kAgentPsLine);
  std::filesystem::create_directories(daemon.Path("work/log"));
  auto logPath = [&](const std::string& name) {
    return daemon.Path("work/log/" + name);
  };
  struct OldFile {
    std::string name;
    long long age;
    bool due;
  };
  const std::vector<OldFile> files = {
      {"2000-01-01.log", 40 * kSecondsADay, true},
      {"archive.log", 100 * kSecondsADay, true},
      {"notes.txt", 40 * kSecondsADay, false},
      {"recent.log", 5 * kSecondsADay, false},
  };
  for (const OldFile& f : files) {
    WriteFile(logPath(f.name), "old line\n");
    setAge(logPath(f.name), f.age);
  }
  const std::string oldDay = today.Text() + ".log";
  const std::string newDay = tomorrow.Text() + ".log";

  StartOptions options;
  options.zone = zone.tz;
  options.fakeClockStart = today.lateEvening;
  ASSERT_TRUE(daemon.Start(options));
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile(logPath(newDay)).find("archive.log\n") !=
               std::string::npos;
      },
      std::chrono::seconds(40)))
      << "no cleanup in the new day's file\nstdout:\n"
      << daemon.Stdout() << "stderr:\n"
      << daemon.Stderr();
  ASSERT_TRUE(daemon.Stop());
  EXPECT_TRUE(ExitedWith(daemon.WaitExit(std::chrono::seconds(60)), 0));

  const std::string oldText = ReadFile(logPath(oldDay));
  const std::string newText = ReadFile(logPath(newDay));
  EXPECT_EQ(daemon.Stdout(), oldText + newText);
  EXPECT_EQ(daemon.Stderr(), "");

  // The old day's file: the start-up lines, all before midnight.
  const std::vector<LogEntry> oldLines = ParseLog(oldText, kDaemonLog);
  ASSERT_EQ(oldLines.size(), 2u) << oldText;
  EXPECT_EQ(oldLines[0].message, msg::StartPath(kStartCommand));
  EXPECT_EQ(oldLines[1].message, msg::kBanner);
  for (const LogEntry& l : oldLines) {
    EXPECT_EQ(l.date, today.Text('/'));
    EXPECT_GE(l.time, "23:59:50") << daemon.Stdout();
  }

  // The new day's file: the cleanup in name order, then the stop.
  EXPECT_EQ(LogMessagesAnySource(newText),
            (std::vector<std::string>{
                msg::kLogDeleted + std::string("2000-01-01.log"),
                msg::kLogDeleted + std::string("archive.log"), msg::kStopping,
                msg::kExited}))
      << newText;
  for (const LogEntry& l : ParseLog(newText, kDaemonLog)) {
    EXPECT_EQ(l.date, tomorrow.Text('/'));
  }

  for (const OldFile& f : files) {
    EXPECT_EQ(exists(logPath(f.name)), !f.due) << f.name;
  }
  // Nothing else was made in the log directory.
  std::vector<std::string> expected = {oldDay, newDay, "notes.txt",
                                       "recent.log"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(daemon.LogNames(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, MidnightTest,
    ::testing::Values(Zone{"UTC0", "local time is UTC"},
                      // At local midnight it is 16:00 the day before in UTC.
                      Zone{"Asia/Shanghai",
                           "after midnight the UTC date is a day behind"},
                      // At 23:59:50 local it is 07:59:50 the next day in UTC.
                      Zone{"America/Los_Angeles",
                           "before midnight the UTC date is a day ahead"}),
    [](const ::testing::TestParamInfo<Zone>& info) {
      std::string name = info.param.tz;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
