// A year of the real daemon in a zone with summer time, in a minute or so:
// under held clocks (support/testClock.h) the case moves the daemon's clocks
// from one local midnight to the next, 365 times, through both changes of
// summer time, with one step of the wall clock back over midnight and one
// forward over midnight among them, and the agent gone at some checks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/dayFiles.h"
#include "support/emulation.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/procfs.h"
#include "support/sanitizer.h"
#include "support/scopedEnv.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;

constexpr char kZone[] = "Europe/Berlin";
constexpr int kDays = 365;
// The days on which the agent is gone at the check, and those with a step
// of the wall clock: back three hours right after midnight, and forward
// three hours from 22:00.
constexpr int kAgentGoneEvery = 5;
constexpr int kStepBackDay = 100;
constexpr int kStepForwardDay = 200;

// The local date of `t` in kZone, as its day's file is named.
std::string dayFile(std::time_t t) {
  ScopedZone in(kZone);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%d.log", &tm);
  return name;
}

// The first local midnight in kZone after `t` (no midnight is skipped in
// that zone).
std::time_t nextMidnight(std::time_t t) {
  ScopedZone in(kZone);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The pages the process has written, in kB: its heap, stacks and data.
// What grows with a leak, and, unlike its unique memory as a whole, the same
// whatever other processes (other daemons of the same program, run beside
// it) map of its program file.
long writtenKb(pid_t pid) {
  const std::string rollup =
      ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const std::optional<std::string> field = StatusField(rollup, "Private_Dirty");
  return field ? std::stol(*field) : -1;
}

// What the process's descriptors refer to, each as often as it is open. The
// day's file is opened anew each day, on whichever number is free, so it is
// its kind that counts, not its number or its name.
std::multiset<std::string> descriptorsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  std::multiset<std::string> targets;
  for (const std::string& fd : DirectoryNames(dir)) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(dir + fd, error);
    if (target.ends_with(".log")) target = "a day's file";
    targets.insert(target);
  }
  return targets;
}

struct Footprint {
  int threads;
  std::multiset<std::string> descriptors;
  long writtenKb;
};

Footprint footprintOf(pid_t pid) {
  return {ThreadCount(pid), descriptorsOf(pid), writtenKb(pid)};
}

// Every midnight moves the log to the new date's file and runs the cleanup,
// which after a month deletes a file a day; at the end the files are one
// for each of the last 30 or so dates, nothing older; every line is in the
// file of its date, none lost; and the daemon holds no more threads,
// descriptors or memory than after its first month.
TEST(SimulatedYear, EveryDateItsFileOldOnesGoneNothingLostNothingGrows) {
  if (PortableBuild()) GTEST_SKIP() << kNoFakeTimeInPortable;
  ASSERT_TRUE(CanUseTestClock());
  // 2027-01-01 00:00:30 in Berlin.
  const std::time_t start = UtcTime("2026-12-31 23:00:30");
  Daemon d;
  // The start command brings the agent back into the process table.
  d.WriteStartScript("printf '%s' '" + std::string(kAgentPsLine) +
                     "' >../ps-table\nprintf started\n");
  d.SetProcessTable(kAgentPsLine);
  StartOptions options;
  options.zone = kZone;
  options.fakeClockStart = start;
  options.clockHeld = true;
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  ASSERT_TRUE(WaitFor([&] { return AllThreadsAsleep(d.pid()); }, kReact));
  const int idleThreads = ThreadCount(d.pid());
  TestClock& clock = d.Clock();
  std::time_t now = start;

  // Moves the clocks forward to `t`, and waits until the check of that
  // wake-up has run and the daemon is idle again; else says where it stands.
  // Under the emulator, the check comes a second before `t` and the day's
  // job at `t` (support/emulation.h says why).
  size_t probes = 0;
  auto settled = [&]() -> ::testing::AssertionResult {
    if (WaitFor(
            [&] {
              return d.PsCalls().size() == probes &&
                     ThreadCount(d.pid()) == idleThreads &&
                     ChildrenOf(d.pid()).empty() &&
                     std::filesystem::exists(
                         d.Path("work/log/" + dayFile(now)));
            },
            kReact)) {
      return ::testing::AssertionSuccess();
    }
    const std::string out = d.Stdout();
    return ::testing::AssertionFailure()
           << "not idle after the check: " << d.PsCalls().size()
           << " looks at the process table of " << probes << ", "
           << ThreadCount(d.pid()) << " threads (idle " << idleThreads << "), "
           << ChildrenOf(d.pid()).size() << " children; the output ends with:\n"
           << out.substr(out.size() > 600 ? out.size() - 600 : 0);
  };
  auto advanceTo = [&](std::time_t t) -> ::testing::AssertionResult {
    ++probes;
    if (UnderEmulation() && t - now > 1) {
      clock.Advance(std::chrono::seconds(t - 1 - now));
      now = t - 1;
      if (auto checked = settled(); !checked) return checked;
      clock.Advance(std::chrono::seconds(1));
    } else {
      clock.Advance(std::chrono::seconds(t - now));
    }
    now = t;
    return settled();
  };
  // As a system whose clock agrees with the daemon's would, the day's file
  // gets the daemon's time as its modification time.
  auto stampDaysFile = [&] {
    const std::string path = d.Path("work/log/" + dayFile(now));
    if (std::filesystem::exists(path)) SetMtime(path, now);
  };

  Footprint afterAMonth{};
  for (int day = 1; day <= kDays; ++day) {
    SCOPED_TRACE("day " + std::to_string(day) + ", " + dayFile(now));
    if (day % kAgentGoneEvery == 0) d.SetProcessTable("");
    if (day == kStepForwardDay) {
      // 22:00, then three hours forward: the new date begins at the step.
      ASSERT_TRUE(advanceTo(nextMidnight(now) - 2 * 3600));
      clock.StepWall(3h);
      now += 3 * 3600;
      ASSERT_TRUE(WaitFor(
          [&] {
            return std::filesystem::exists(d.Path("work/log/" + dayFile(now)));
          },
          kReact))
          << "no file at the step to " << dayFile(now);
      stampDaysFile();
    } else {
      ASSERT_TRUE(advanceTo(nextMidnight(now)));
      ASSERT_TRUE(std::filesystem::exists(d.Path("work/log/" + dayFile(now))))
          << d.LogNames().size() << " files";
      stampDaysFile();
    }
    if (day == kStepBackDay) {
      // Back over midnight to 21:00 of the date before, and a check there
      // with the agent gone: its lines go into that date's file.
      clock.StepWall(-3h);
      now -= 3 * 3600;
      d.SetProcessTable("");
      ASSERT_TRUE(advanceTo(now + 90));
      stampDaysFile();
    }
    if (day == 45) afterAMonth = footprintOf(d.pid());
  }
  const Footprint atTheEnd = footprintOf(d.pid());

  // One file for each of the last dates, none older than 30 days.
  const std::vector<std::string> files = DayFileNames(d);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.back(), dayFile(now));
  std::set<std::string> expectedKept, mayBeKept;
  for (int back = 0; back <= 31; ++back) {
    // Summer time moves a file's age by an hour either way.
    (back < 30 ? expectedKept : mayBeKept)
        .insert(dayFile(now - back * kSecondsADay));
  }
  for (const std::string& f : expectedKept) {
    EXPECT_TRUE(std::count(files.begin(), files.end(), f) == 1) << f;
  }
  for (const std::string& f : files) {
    EXPECT_TRUE(expectedKept.count(f) != 0 || mayBeKept.count(f) != 0)
        << f << " is older than 30 days";
  }
  EXPECT_TRUE(EveryLineInItsDatesFile(d));
  // Every day after the first month the cleanup deleted one file: the
  // deletions are all logged, each of a file once.
  std::map<std::string, int> deleted;
  for (const LogEntry& e : ParseLog(d.Stdout(), kDaemonLog)) {
    if (e.message.starts_with(msg::kLogDeleted)) {
      ++deleted[e.message.substr(std::string(msg::kLogDeleted).size())];
    }
  }
  EXPECT_GE(deleted.size(), static_cast<size_t>(kDays - 32));
  for (const auto& [name, times] : deleted) {
    EXPECT_EQ(times, 1) << name;
    EXPECT_FALSE(std::filesystem::exists(d.Path("work/log/" + name))) << name;
  }

  EXPECT_EQ(atTheEnd.threads, idleThreads);
  EXPECT_EQ(atTheEnd.threads, afterAMonth.threads);
  EXPECT_EQ(atTheEnd.descriptors, afterAMonth.descriptors);
  std::cout << "[ figures ] " << kDays << " midnights: " << files.size()
            << " day files kept, " << deleted.size()
            << " deleted; written memory " << afterAMonth.writtenKb
            << " kB after 45 days, " << atTheEnd.writtenKb << " kB after "
            << kDays << "; threads " << atTheEnd.threads << ", descriptors "
            << atTheEnd.descriptors.size() << "\n";
  if (UnderEmulation() || kAddressSanitizer) {
    std::cout << "[ figures ] memory not judged here: "
              << (UnderEmulation() ? "the emulator's own memory counts in it"
                                   : "the sanitizer keeps freed memory")
              << "\n";
  } else {
    // The heap keeps the pages it has once written, freed or not, so a day
    // that needs a little more than the days before leaves a page behind:
    // from day 45 to day 365, 8 to 16 kB were seen, a page at a time on a
    // few days, not a rising line. A leak of some 100 bytes a day or more
    // goes over the bound.
    ASSERT_GT(afterAMonth.writtenKb, 0);
    EXPECT_LE(atTheEnd.writtenKb - afterAMonth.writtenKb, 32);
  }

  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(d.Stderr(), "");
}

}  // namespace
