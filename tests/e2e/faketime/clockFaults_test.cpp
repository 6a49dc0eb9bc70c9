// The real daemon while its clocks misbehave: the wall clock stepped back
// and forth, the host suspended, a board booted at a stale date and set
// right, midnights that the zone skips, and midnights reached again and
// again by steps. It runs under held clocks (support/testClock.h): they
// stand still and move only when a case moves them, so the time in each
// line's header says exactly when, on the daemon's clocks, it acted, and
// whatever it does before a case moves the clocks again it did at once. Its
// agent is missing at every check, so each check logs two lines: the agent
// missing, and the start command's output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/dayFiles.h"
#include "support/emulation.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/scopedEnv.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Times = std::vector<std::string>;

// `t` in `zone` as a log line's header shows it ("YYYY/MM/DD HH:MM:SS"), or
// as the day's file is named ("YYYY-MM-DD.log").
std::string localText(std::time_t t, const std::string& zone) {
  ScopedZone in(zone);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
  return text;
}
std::string dayFile(std::time_t t, const std::string& zone) {
  ScopedZone in(zone);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%d.log", &tm);
  return name;
}

// The header times of the checks in the daemon's standard output.
Times checkTimes(const Daemon& d) {
  Times times;
  for (const LogEntry& e : ParseLog(d.Stdout(), kDaemonLog)) {
    if (e.message == msg::AgentMissing(kStartScript)) {
      times.push_back(e.date + " " + e.time);
    }
  }
  return times;
}

// Starts `d` in `zone` under held clocks showing `start`, with a start
// command that prints "started", and waits for its banner.
void startHeld(Daemon& d, const std::string& zone, std::time_t start) {
  ASSERT_TRUE(CanUseTestClock());
  d.WriteStartScript("printf started\n");
  StartOptions options;
  options.zone = zone;
  options.fakeClockStart = start;
  options.clockHeld = true;
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
}

// Waits until `n` checks in all have logged both their lines.
::testing::AssertionResult checksLogged(const Daemon& d, size_t n) {
  if (!d.WaitForLines(2 + 2 * n, kNextCheck)) {
    return ::testing::AssertionFailure()
           << "fewer than " << n << " checks logged:\n"
           << d.Stdout();
  }
  if (checkTimes(d).size() != n) {
    return ::testing::AssertionFailure() << "not " << n << " checks:\n"
                                         << d.Stdout();
  }
  return ::testing::AssertionSuccess();
}

// Waits until the day's file `name` exists.
::testing::AssertionResult fileAppears(const Daemon& d,
                                       const std::string& name) {
  if (WaitFor(
          [&] { return std::filesystem::exists(d.Path("work/log/" + name)); },
          kReact)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no " << name << " while the "
                                       << "clocks stood still:\n"
                                       << d.Stdout();
}

void stopCleanly(Daemon& d) {
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(d.Stderr(), "");
}

struct Step {
  const char* name;
  const char* start;  // UTC, which is also the daemon's zone
  long seconds;       // the step, 30 s after the first check
  bool newDate;       // whether the step changes the local date
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class WallClockStep : public ::testing::TestWithParam<Step> {};

// The check comes 90 s of elapsed time after the one before, whatever the
// wall clock did meanwhile: a step back does not leave the agent unwatched
// for its size, a step forward does not bring the check forward. A step that
// changes the local date moves the log to that date's file at once, before
// the clocks move on; the check after it goes into that file.
TEST_P(WallClockStep, NeitherDelaysNorHastensTheCheckAndTheDateFollowsAtOnce) {
  if (PortableBuild()) GTEST_SKIP() << kNoFakeTimeInPortable;
  const Step& c = GetParam();
  const std::string zone = "UTC0";
  const std::time_t start = UtcTime(c.start);
  const std::time_t stepped = start + 120 + c.seconds;
  Daemon d;
  startHeld(d, zone, start);
  d.Clock().Advance(90s);
  ASSERT_TRUE(checksLogged(d, 1));
  d.Clock().Advance(30s);
  d.Clock().StepWall(std::chrono::seconds(c.seconds));
  if (c.newDate) {
    ASSERT_TRUE(fileAppears(d, dayFile(stepped, zone)));
  }
  d.Clock().Advance(60s);
  ASSERT_TRUE(checksLogged(d, 2));
  EXPECT_EQ(checkTimes(d), (Times{localText(start + 90, zone),
                                  localText(stepped + 60, zone)}));
  EXPECT_TRUE(EveryLineInItsDatesFile(d));
  std::cout << "[ figures ] step " << c.seconds
            << " s: the next check 90 s of elapsed time after the one before; "
            << (c.newDate ? "the date's file made at the step itself\n"
                          : "the date unchanged\n");
  stopCleanly(d);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WallClockStep,
    ::testing::Values(
        Step{"BackTwoHoursOverMidnight", "2026-12-18 00:30:00", -2 * 3600,
             true},
        Step{"BackADay", "2026-12-18 12:00:00", -kSecondsADay, true},
        Step{"BackHalfAMinute", "2026-12-18 12:00:00", -30, false},
        Step{"ForwardAnHour", "2026-12-18 12:00:00", 3600, false},
        Step{"ForwardOverMidnight", "2026-12-18 23:00:00", 2 * 3600, true},
        Step{"ForwardThreeDays", "2026-12-18 12:00:00", 3 * kSecondsADay,
             true}),
    [](const auto& info) { return std::string(info.param.name); });

// A host suspended for eight hours over midnight: at the resume, before the
// clocks move on, the check that fell due while it slept runs (once), and the
// log moves to the new date's file; the next check comes 90 s later.
TEST(Resume, RunsTheOverdueCheckAndMovesToTheNewDateAtOnce) {
  if (PortableBuild()) GTEST_SKIP() << kNoFakeTimeInPortable;
  const std::string zone = "UTC0";
  const std::time_t start = UtcTime("2026-12-18 20:00:00");
  const std::time_t resumed = start + 120 + 8 * 3600;
  Daemon d;
  startHeld(d, zone, start);
  d.Clock().Advance(90s);
  ASSERT_TRUE(checksLogged(d, 1));
  d.Clock().Advance(30s);
  d.Clock().Suspend(8h);
  ASSERT_TRUE(checksLogged(d, 2));
  EXPECT_TRUE(
      std::filesystem::exists(d.Path("work/log/" + dayFile(resumed, zone))));
  d.Clock().Advance(90s);
  ASSERT_TRUE(checksLogged(d, 3));
  EXPECT_EQ(checkTimes(d),
            (Times{localText(start + 90, zone), localText(resumed, zone),
                   localText(resumed + 90, zone)}));
  EXPECT_EQ(
      DayFileNames(d),
      (std::vector<std::string>{dayFile(start, zone), dayFile(resumed, zone)}));
  EXPECT_TRUE(EveryLineInItsDatesFile(d));
  std::cout << "[ figures ] resume after 8 h over midnight: the overdue check "
               "and the new date's file at the resume itself\n";
  stopCleanly(d);
}

// A board without a real-time clock boots at a stale date, and NTP steps its
// clock 45 days forward 30 s later. The file the daemon wrote at boot now
// looks 45 days old, yet the cleanup that runs at the step keeps it: the
// daemon wrote it 30 s ago. Another file as old by its time, which the
// daemon did not write, goes.
TEST(StaleBoot, TheStepKeepsTheFileWrittenAtBoot) {
  if (PortableBuild()) GTEST_SKIP() << kNoFakeTimeInPortable;
  const std::string zone = "UTC0";
  // The stale date is 45 days before the real one, so that after the step
  // the daemon's clock agrees with the times the real system gives files.
  const std::time_t now = std::time(nullptr);
  const std::time_t stale = now - now % 60 - 45 * kSecondsADay;
  Daemon d;
  std::filesystem::create_directories(d.Path("work/log"));
  WriteFile(d.Path("work/log/old.log"), "old line\n");
  SetMtime(d.Path("work/log/old.log"), stale - kSecondsADay);
  startHeld(d, zone, stale);
  const std::string bootFile = d.Path("work/log/" + dayFile(stale, zone));
  const std::string bootLines = ReadFile(bootFile);
  d.Clock().Advance(30s);
  // The system stamped it with the stale clock.
  SetMtime(bootFile, stale + 30);
  d.Clock().StepWall(std::chrono::seconds(45 * kSecondsADay));
  ASSERT_TRUE(WaitFor(
      [&] {
        return d.Stdout().find(std::string(msg::kLogDeleted) + "old.log") !=
               std::string::npos;
      },
      kReact))
      << "no cleanup at the step:\n"
      << d.Stdout();
  EXPECT_EQ(ReadFile(bootFile), bootLines);
  EXPECT_FALSE(std::filesystem::exists(d.Path("work/log/old.log")));
  EXPECT_TRUE(std::filesystem::exists(
      d.Path("work/log/" + dayFile(stale + 30 + 45 * kSecondsADay, zone))));
  EXPECT_TRUE(EveryLineInItsDatesFile(d));
  stopCleanly(d);
}

struct SkippedMidnight {
  const char* zone;
  const char* firstInstant;  // UTC: the clock goes from 23:59:59 to 01:00:00
  const char* oldFile;
  const char* newFile;
};

void PrintTo(const SkippedMidnight& s, std::ostream* os) {
  *os << s.zone << " " << s.newFile;
}

class Skipped : public ::testing::TestWithParam<SkippedMidnight> {};

// On a date whose midnight the zone skips, the log moves to that date's file
// at its first instant, 01:00:00; the check due at that same instant logs
// into the new file.
TEST_P(Skipped, MidnightStillStartsItsDatesFile) {
  if (PortableBuild()) GTEST_SKIP() << kNoFakeTimeInPortable;
  const SkippedMidnight& c = GetParam();
  const std::time_t first = UtcTime(c.firstInstant);
  Daemon d;
  // The first check is due 90 s after the start, at the date's first
  // instant.
  startHeld(d, c.zone, first - 90);
  d.Clock().Advance(90s);
  ASSERT_TRUE(checksLogged(d, 1));
  ASSERT_TRUE(fileAppears(d, c.newFile));
  EXPECT_EQ(checkTimes(d), Times{localText(first, c.zone)});
  EXPECT_EQ(localText(first, c.zone).substr(11), "01:00:00");
  EXPECT_EQ(DayFileNames(d), (std::vector<std::string>{c.oldFile, c.newFile}));
  EXPECT_TRUE(EveryLineInItsDatesFile(d));
  stopCleanly(d);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, Skipped,
    ::testing::Values(SkippedMidnight{"America/Santiago", "2026-09-06 04:00:00",
                                      "2026-09-05.log", "2026-09-06.log"},
                      SkippedMidnight{"America/Havana", "2026-03-08 05:00:00",
                                      "2026-03-07.log", "2026-03-08.log"},
                      SkippedMidnight{"Africa/Cairo", "2026-04-23 22:00:00",
                                      "2026-04-23.log", "2026-04-24.log"}),
    [](const auto& info) {
      std::string name = info.param.zone;
      for (char& ch : name) {
        if (ch == '/') ch = '_';
      }
      return name;
    });

// Sixty midnights in a row, every other one reached by a step of the wall
// clock (the log moves to the new date's file at the step) and the others
// with a check due at midnight itself, so that the check and the move to
// the new file start at the same wake-up. Every line lands in the file of its
// date, each check's lines among them.
TEST(SixtyMidnights, ByStepsAndAtTheCheckNeverMisfileALine) {
  if (PortableBuild()) GTEST_SKIP() << kNoFakeTimeInPortable;
  const std::string zone = "UTC0";
  const std::time_t start = UtcTime("2026-12-18 23:58:30");
  Daemon d;
  startHeld(d, zone, start);
  TestClock& clock = d.Clock();
  Times expected;
  std::time_t midnight = start + 90;
  for (int pair = 0; pair < 30; ++pair) {
    // At 23:58:30 with the next check due in 90 s: midnight and the check
    // at one wake-up. Under the emulator the wall clock is set a second
    // back first, so that the check comes at 23:59:59 and midnight a second
    // later (support/emulation.h says why).
    if (UnderEmulation()) {
      clock.StepWall(-1s);
      clock.Advance(90s);
      expected.push_back(localText(midnight - 1, zone));
      ASSERT_TRUE(checksLogged(d, expected.size()));
      clock.Advance(1s);
    } else {
      clock.Advance(90s);
      expected.push_back(localText(midnight, zone));
      ASSERT_TRUE(checksLogged(d, expected.size()));
    }
    ASSERT_TRUE(fileAppears(d, dayFile(midnight, zone)));
    // To 23:58:20 of that date, then to 23:59:40, and over midnight by a
    // step to 00:00:10: the new date's file, at once. The check comes 90 s
    // after the one before, at 00:00:20.
    midnight += kSecondsADay;
    clock.StepWall(std::chrono::seconds(kSecondsADay - 100));
    clock.Advance(80s);
    clock.StepWall(30s);
    ASSERT_TRUE(fileAppears(d, dayFile(midnight, zone)));
    clock.Advance(10s);
    expected.push_back(localText(midnight + 20, zone));
    ASSERT_TRUE(checksLogged(d, expected.size()));
    // Back to 23:58:30 of the same date, with the next check due in 90 s.
    clock.StepWall(std::chrono::seconds(kSecondsADay - 110));
    midnight += kSecondsADay;
  }
  EXPECT_EQ(checkTimes(d), expected);
  EXPECT_EQ(DayFileNames(d).size(), 61u);
  EXPECT_TRUE(EveryLineInItsDatesFile(d));
  std::cout << "[ figures ] 60 midnights, 30 reached by steps: each move to "
               "the new date's file at the midnight or the step itself\n";
  stopCleanly(d);
}

}  // namespace
