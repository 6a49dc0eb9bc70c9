// The real daemon with its wall clock stepped under the test clock, forward,
// back and over midnight, while the scheduler waits on the monotonic clock.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/procfs.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

struct JumpCase {
  const char* name;
  const char* start;  // the daemon's wall clock at start, today (UTC)
  long jump;          // seconds, right after start-up
  // When the check runs, in the daemon's wall-clock seconds after its start,
  // and the earliest it may.
  long checkAt;
  long notBefore;
  bool crossesMidnight;
};

void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

class ClockJump : public ::testing::TestWithParam<JumpCase> {};

// The scheduler waits on the monotonic clock and compares due times with the
// wall clock when it wakes. Forward: the check runs at its wake-up, with no
// run made up. Back: it waits until the wall clock reaches the planned time
// again. Forward over midnight: the daily job wakes the scheduler at the
// planned midnight, and the check, overdue by then, runs at that wake-up too.
TEST_P(ClockJump, TheCheckRunsAtItsWakeUpAndNotBeforeItsTime) {
  if (PortableBuild()) GTEST_SKIP() << kNoFakeTimeInPortable;
  ASSERT_TRUE(CanUseTestClock());
  const JumpCase& c = GetParam();
  Daemon d;
  d.WriteStartScript("printf started\n");
  const std::time_t start = TodayUtcAt(c.start);
  StartOptions options;
  options.fakeClockStart = start;
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  // The jump must find the scheduler's loop asleep, its wait reckoned from
  // the clock at start-up. A loop thread that first reads the clock after the
  // jump (it may start late on a slow machine) finds the check overdue and
  // rightly runs it at once, which is not the case under test.
  ASSERT_TRUE(WaitFor([&] { return AllThreadsAsleep(d.pid()); }, kStartUp));
  d.Clock().StepWall(std::chrono::seconds(c.jump));

  ASSERT_TRUE(d.WaitForLines(4, kNextCheck)) << d.Stdout();
  EXPECT_EQ(d.PsCalls().size(), 1u);
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript),
                      msg::kStarted + std::string("started"), msg::kStopping,
                      msg::kExited}));
  const std::vector<std::string> lines = SplitLines(out);
  const auto banner = LogLineTime(lines.at(1));
  const auto check = LogLineTime(lines.at(2));
  ASSERT_TRUE(banner && check);
  EXPECT_LE(*banner - start, 1);
  EXPECT_GE(*check - start, c.notBefore) << lines.at(2);
  EXPECT_LE(*check - start, c.checkAt + 3) << lines.at(2);

  // Nothing written is lost: the day's file, or the two days' files
  // together, hold what standard output got.
  const std::string todayLog = UtcLogName(start);
  if (!c.crossesMidnight) {
    EXPECT_EQ(d.LogNames(), std::vector<std::string>{todayLog});
    EXPECT_EQ(ReadFile(d.Path("work/log/" + todayLog)), out);
  } else {
    const std::string tomorrowLog = UtcLogName(start + 86400);
    EXPECT_EQ(d.LogNames(), (std::vector<std::string>{todayLog, tomorrowLog}));
    const std::string before = ReadFile(d.Path("work/log/" + todayLog));
    const std::string after = ReadFile(d.Path("work/log/" + tomorrowLog));
    EXPECT_EQ(before + after, out);
    // The start-up lines stay in the old day's file, the stop goes to the
    // new one; the check's lines went to either, as the switch and the check
    // raced.
    EXPECT_EQ(before.substr(0, lines[0].size() + lines[1].size() + 2),
              lines[0] + "\n" + lines[1] + "\n");
    EXPECT_TRUE(after.ends_with(lines[4] + "\n" + lines[5] + "\n")) << after;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockJump,
    ::testing::Values(
        // The wake-up comes 90 s after start as planned, an hour later on
        // the wall clock. (A second's slack below: the planned wake-up may
        // come a moment before the whole second.)
        JumpCase{"ForwardAnHour", "12:00:00", 3600, 3690, 3690 - 1, false},
        // At the planned wake-up the wall clock shows 30 s too early: the
        // check waits for its planned time.
        JumpCase{"BackHalfAMinute", "12:00:00", -30, 90, 90, false},
        // Midnight is 30 s after start on the planned clock, and is passed
        // at once: the wake-up for midnight comes after 30 s.
        JumpCase{"ForwardOverMidnight", "23:59:30", 3600, 3630, 3630 - 1,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
