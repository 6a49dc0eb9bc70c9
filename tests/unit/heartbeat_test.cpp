// The daemon's heartbeat under a service manager: how far apart its wake-ups
// may be, the watchdog's pings at half the interval, and READY=1 sent again
// until it gets through; on a scheduler driven by a fake clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TandrelApplication.h"
#include "platform/scheduler.h"
#include "support/fakeClock.h"
#include "support/heldBeat.h"
#include "support/logCapture.h"
#include "support/logLines.h"
#include "support/notifySocket.h"
#include "support/scopedEnv.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using Gap = platform::Clock::ElapsedTime::duration;
using tandrel_test::FakeClock;
using tandrel_test::NotifySocket;
using tandrel_test::ScopedEnv;
using tandrel_test::Utc;

TEST(HeartbeatGapTest, HalfTheIntervalWithinItsBounds) {
  const struct {
    std::optional<std::uint64_t> usec;
    int readyFailures;
    Gap want;
  } cases[] = {
      {std::nullopt, 0, Gap::max()},
      // READY=1 refused: a second, then twice as long after each refusal,
      // up to the checks' 90 seconds.
      {std::nullopt, 1, 1s},
      {std::nullopt, 2, 2s},
      {std::nullopt, 4, 8s},
      {std::nullopt, 7, 64s},
      {std::nullopt, 8, 90s},
      {std::nullopt, 100, 90s},
      // Half, but never below 10 ms, so that a tiny interval cannot make the
      // loop spin: 20 ms and more are kept as asked.
      {1, 0, 10ms},
      {1, 1, 10ms},
      {2002, 0, 10ms},
      {19999, 0, 10ms},
      {20000, 0, 10ms},
      {20001, 0, 10ms},
      {20002, 0, 10001us},
      {1999999, 0, 999999us},
      {2000000, 0, 1s},
      {2000000, 3, 1s},
      {2000001, 0, 1000us * 1000},
      {60000000, 0, 30s},
      {60000000, 2, 2s},
      // No longer than the 90 s between checks, whose wake-ups it rides on.
      {179999998, 0, 89999999us},
      {180000000, 0, 90s},
      {180000002, 0, 90s},
      {18000000000000000, 0, 90s},
      {100000000000000000, 0, 90s},
      {9223372036854775807u, 0, 90s},
      {9223372036854775808u, 0, 90s},
      {18446744073709551614u, 0, 90s},
      {18446744073709551615u, 1, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usec ? std::to_string(*c.usec) : "no watchdog");
    SCOPED_TRACE("READY refused " + std::to_string(c.readyFailures) + " times");
    EXPECT_EQ(heartbeatGap(c.usec, c.readyFailures), c.want);
  }
}

// The daemon as a service manager starts it, on a fake clock: the settings
// in its environment, its logger caught, its checks due every 90 seconds.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = serviceManager;
    // Whether sending failed last is the process's: an earlier test may have
    // left it failing, and this one would log the recovery. One message that
    // gets through, logged nowhere the test reads, starts it afresh.
    {
      NotifySocket warmUp;
      tandrel_test::LogCapture discarded;
      serviceManager =
          platform::ServiceNotifier::ForSocket(warmUp.Name()).value();
      notifyServiceManager("WATCHDOG=1");
    }
    log_.emplace();
    ASSERT_TRUE(scheduler_.AddJob("@every 90s", [] {}));
  }
  void TearDown() override {
    scheduler_.Stop().wait();
    serviceManager = saved_;
  }

  // Every datagram waiting at `socket`.
  static std::vector<std::string> received(NotifySocket& socket) {
    std::vector<std::string> got;
    while (auto next = socket.Next(0ms)) got.push_back(next->text);
    return got;
  }

  platform::ServiceNotifier saved_;
  std::optional<tandrel_test::LogCapture> log_;
  FakeClock clock_{Utc("2024-03-07T14:05:00Z")};
  platform::Scheduler scheduler_{clock_};
};

// With WATCHDOG_USEC of 2 s, a ping every second, each from a wake-up of its
// own; a ping at the full interval would land on the deadline.
TEST_F(HeartbeatTest, PingsAtHalfTheWatchdogInterval) {
  NotifySocket socket;
  ScopedEnv notify("NOTIFY_SOCKET", socket.Name());
  ScopedEnv usec("WATCHDOG_USEC", "2000000");
  ScopedEnv pid("WATCHDOG_PID", std::nullopt);
  setUpHeartbeat(scheduler_);
  scheduler_.Start();
  clock_.WaitForWaiters();
  announceReady(scheduler_);
  ASSERT_EQ(received(socket),
            std::vector<std::string>{
                "READY=1\nSTATUS=waiting for the first agent check"});

  clock_.AdvanceStepwise(10s);
  EXPECT_EQ(received(socket), std::vector<std::string>(10, "WATCHDOG=1"));
  EXPECT_EQ(clock_.Wakeups(), 10u);
  EXPECT_EQ(log_->Text(), "");
}

// READY=1 finds the service manager's queue full: it is sent again, first a
// second after the refusal, then twice as far apart each time, until the
// queue has room; from then on the heartbeat adds no wake-up, and only the
// checks wake the scheduler.
TEST_F(HeartbeatTest, ReadyIsSentAgainUntilItGetsThrough) {
  NotifySocket socket;
  ScopedEnv notify("NOTIFY_SOCKET", socket.Name());
  ScopedEnv usec("WATCHDOG_USEC", std::nullopt);
  setUpHeartbeat(scheduler_);
  scheduler_.Start();
  clock_.WaitForWaiters();
  ASSERT_GT(socket.Fill(), 0);

  announceReady(scheduler_);
  // Setting the retry wakes the loop once, only to take its time; the
  // retries come 1 s after the refusal, 2 s after that, and 4 s after that.
  ASSERT_TRUE(tandrel_test::WaitFor([&] { return clock_.Wakeups() == 1; },
                                    std::chrono::seconds(60)));
  clock_.WaitForWaiters();
  clock_.AdvanceStepwise(7s);
  EXPECT_EQ(clock_.Wakeups(), 4u);
  socket.Drain();
  // The next try, 8 s after the last (at 15 s), gets through.
  clock_.AdvanceStepwise(7s);
  EXPECT_EQ(received(socket), std::vector<std::string>{});
  clock_.AdvanceStepwise(1s);
  EXPECT_EQ(clock_.Wakeups(), 5u);
  EXPECT_EQ(received(socket),
            std::vector<std::string>{
                "READY=1\nSTATUS=waiting for the first agent check"});

  const std::uint64_t before = clock_.Wakeups();
  clock_.AdvanceStepwise(10min);
  // Six checks in ten minutes (the first 90 s after Start), nothing else.
  EXPECT_EQ(clock_.Wakeups() - before, 6u);
  EXPECT_EQ(received(socket), std::vector<std::string>{});
  EXPECT_EQ(tandrel_test::StderrMessages(log_->Text()),
            (std::vector<std::string>{"服务管理器通知发送失败: sendto " +
                                          socket.Name() +
                                          ": resource temporarily unavailable",
                                      "服务管理器通知已恢复正常"}));
}

// The first retry of a refused READY=1 comes a second after the refusal,
// whatever the scheduler's loop is doing when announceReady sets it: asleep,
// or inside a beat (here one of the test's own, held there, which would ask
// for 30 s until the next).
TEST_F(HeartbeatTest, TheFirstRetryOfReadyComesASecondAfterTheRefusal) {
  for (const bool insideABeat : {false, true}) {
    SCOPED_TRACE(insideABeat ? "refused while the loop is inside a beat"
                             : "refused while the loop sleeps");
    FakeClock clock(Utc("2024-03-07T14:05:00Z"));
    platform::Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddJob("@every 90s", [] {}));
    NotifySocket socket;
    ScopedEnv notify("NOTIFY_SOCKET", socket.Name());
    ScopedEnv usec("WATCHDOG_USEC", std::nullopt);
    setUpHeartbeat(scheduler);
    tandrel_test::HeldBeat held(30s);
    if (insideABeat) scheduler.SetHeartbeat(1s, held.Beat());
    scheduler.Start();
    clock.WaitForWaiters();
    // Advance returns only once the loop sleeps again, after the held beat.
    std::thread advance;
    if (insideABeat) {
      advance = std::thread([&clock] { clock.Advance(1s); });
      ASSERT_TRUE(held.WaitEntered());
    }
    ASSERT_GT(socket.Fill(), 0);
    const std::uint64_t wakeups = clock.Wakeups();

    announceReady(scheduler);
    socket.Drain();
    if (insideABeat) {
      held.Open();
      advance.join();
    } else {
      ASSERT_TRUE(tandrel_test::WaitFor(
          [&] { return clock.Wakeups() > wakeups; }, std::chrono::seconds(60)));
      clock.WaitForWaiters();
    }
    clock.AdvanceStepwise(999ms);
    EXPECT_EQ(received(socket), std::vector<std::string>{});
    clock.AdvanceStepwise(1ms);
    EXPECT_EQ(received(socket),
              std::vector<std::string>{
                  "READY=1\nSTATUS=waiting for the first agent check"});
    scheduler.Stop().wait();
  }
}

}  // namespace
