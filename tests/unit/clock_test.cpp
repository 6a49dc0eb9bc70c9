// The system clock's alarm: what wakes it, and how it copes without its
// timers. A step of the wall clock cannot be made here without changing the
// host's; the end-to-end cases make one with a clock of their own.

#include "platform/clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/childReport.h"
#include "support/emulation.h"
#include "support/procfs.h"
#include "support/syscallFilter.h"

namespace {

using namespace std::chrono_literals;
using platform::Alarm;
using Wake = platform::Alarm::Wake;

constexpr auto kNoElapsed = platform::ElapsedClock::time_point::max();
constexpr auto kNoWall = std::chrono::system_clock::time_point::max();

// Waits on `alarm` for the deadlines `after` from now on one clock (the
// other none) and reports how long it waited, never less than asked unless
// rung, and the wake it gave.
struct Waited {
  std::chrono::nanoseconds elapsed;
  Wake wake;
};
Waited waitOn(Alarm& alarm, bool onWallClock, std::chrono::nanoseconds after) {
  std::mutex mu;
  std::unique_lock lock(mu);
  const auto start = platform::ElapsedClock::now();
  const Wake wake = onWallClock
                        ? alarm.Wait(lock, kNoElapsed,
                                     std::chrono::system_clock::now() + after)
                        : alarm.Wait(lock, start + after, kNoWall);
  return {platform::ElapsedClock::now() - start, wake};
}

// Each deadline ends the wait, not before it comes; one in the past ends it
// at once. A return may be spurious, so the wait is repeated until the
// deadline has passed, as the scheduler does.
TEST(SystemAlarmTest, EachDeadlineEndsTheWaitNotBeforeItComes) {
  std::unique_ptr<Alarm> alarm = platform::SystemClock().NewAlarm();
  for (const bool wall : {false, true}) {
    SCOPED_TRACE(wall ? "wall deadline" : "elapsed deadline");
    std::mutex mu;
    std::unique_lock lock(mu);
    const auto start = platform::ElapsedClock::now();
    const auto wallStart = std::chrono::system_clock::now();
    while (platform::ElapsedClock::now() - start < 50ms) {
      const Wake wake = wall ? alarm->Wait(lock, kNoElapsed, wallStart + 50ms)
                             : alarm->Wait(lock, start + 50ms, kNoWall);
      EXPECT_EQ(wake, Wake::kOther);
      ASSERT_TRUE(lock.owns_lock());
    }
    EXPECT_EQ(waitOn(*alarm, wall, -1s).wake, Wake::kOther);
  }
}

// A ring ends the wait of another thread, and one that came before the wait
// ends it at once; it does not stay for the wait after.
TEST(SystemAlarmTest, RingEndsTheWaitOrTheNextOne) {
  std::unique_ptr<Alarm> alarm = platform::SystemClock().NewAlarm();
  std::mutex mu;
  {
    std::unique_lock lock(mu);
    alarm->Ring();
    EXPECT_EQ(alarm->Wait(lock, kNoElapsed, kNoWall), Wake::kOther);
  }
  std::thread ringer([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    alarm->Ring();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_EQ(alarm->Wait(lock, kNoElapsed, kNoWall), Wake::kOther);
  }
  ringer.join();
  // Nothing is left over: this wait lasts until its deadline.
  EXPECT_GE(waitOn(*alarm, false, 30ms).elapsed, 30ms);
}

// The alarm's descriptors never reach a program the process starts.
TEST(SystemAlarmTest, ItsDescriptorsAreCloseOnExec) {
  const std::set<int> before = tandrel_test::OpenDescriptors();
  std::unique_ptr<Alarm> alarm = platform::SystemClock().NewAlarm();
  int added = 0;
  for (int fd : tandrel_test::OpenDescriptors()) {
    if (before.count(fd) != 0) continue;
    ++added;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_EQ(added, 3);
  alarm.reset();
  EXPECT_EQ(tandrel_test::OpenDescriptors(), before);
}

// Where a sandbox refuses the timers or the ring descriptor, the alarm still
// waits for its deadlines and wakes on a ring, and reports a change of the
// wall clock at every return, since it cannot hear of one.
TEST(SystemAlarmTest,
     WithoutItsDescriptorsItStillWaitsAndAssumesTheClockMoved) {
  if (tandrel_test::UnderEmulation()) {
    GTEST_SKIP() << tandrel_test::kEmulatedSeccomp;
  }
  for (const long nr : {long{__NR_timerfd_create}, long{__NR_eventfd2}}) {
    SCOPED_TRACE(nr);
    const std::string report = tandrel_test::ReportFromChild([nr] {
      if (std::string failed =
              tandrel_test::FailSystemCalls({{.nr = nr, .err = EPERM}});
          !failed.empty()) {
        return failed;
      }
      std::unique_ptr<Alarm> alarm = platform::SystemClock().NewAlarm();
      std::string seen;
      for (const bool wall : {false, true}) {
        const Waited waited = waitOn(*alarm, wall, 30ms);
        seen += waited.elapsed >= 30ms ? "waited" : "too short";
        seen += waited.wake == Wake::kWallClockChanged ? " (changed); "
                                                       : " (other); ";
      }
      std::mutex mu;
      std::thread ringer([&] {
        std::this_thread::sleep_for(20ms);
        std::lock_guard lock(mu);
        alarm->Ring();
      });
      {
        std::unique_lock lock(mu);
        alarm->Wait(lock, kNoElapsed, kNoWall);
      }
      ringer.join();
      return seen + "rung";
    });
    EXPECT_EQ(report, "waited (changed); waited (changed); rung");
  }
}

}  // namespace
