#include "platform/scheduler.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/emulation.h"
#include "support/fakeClock.h"
#include "support/heldBeat.h"
#include "support/procfs.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using platform::Scheduler;
using tandrel_test::FakeClock;
using tandrel_test::Iso;
using tandrel_test::Utc;

// Threads of this process at rest. One thread is started and joined first:
// a runtime that adds a thread of its own at the first thread start
// (ThreadSanitizer's background thread) has done so before the count. A
// joined thread can still be listed for a moment (the join ends when its id
// is cleared, before it is gone; under an emulator, noticeably later), so
// the count waits for it to go.
int idleTaskCount() {
  int withIt = 0;
  std::thread([&] { withIt = tandrel_test::ThreadCount(); }).join();
  tandrel_test::WaitFor([&] { return tandrel_test::ThreadCount() < withIt; },
                        10s, 1ms);
  return tandrel_test::ThreadCount();
}

// Polls `done` until it holds, for at most a minute.
bool waitFor(const std::function<bool()>& done) {
  return tandrel_test::WaitFor(done, 1min, 1ms);
}

// A run as its job saw it: the job's name, the wall time, and the run
// thread's id. Thread ids grow in the order the threads were created.
struct RunRecord {
  std::string job;
  std::string at;
  pid_t tid;
};

// Collects the runs of the jobs it makes.
class RunLog {
 public:
  std::function<void()> Job(std::string name, const platform::Clock& clock) {
    return [this, name, &clock] {
      std::lock_guard lock(mu_);
      runs_.push_back(RunRecord{name, Iso(clock.WallNow()), gettid()});
    };
  }
  std::vector<RunRecord> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::string> Times() {
    std::vector<std::string> times;
    for (const RunRecord& run : Runs()) times.push_back(run.at);
    return times;
  }

 private:
  std::mutex mu_;
  std::vector<RunRecord> runs_;
};

// Holds the runs of a job until opened.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++running_;
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      --running_;
      ++returned_;
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits up to a minute until `n` runs are held at once.
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 1min, [&] { return running_ == n; });
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0;
  int started_ = 0;
  int returned_ = 0;
};

class SchedulerTest : public testing::Test {
 protected:
  // Every scheduler is gone by now, and so must be every thread it made.
  void TearDown() override { Settle(0); }

  void Start(Scheduler& scheduler, FakeClock& clock) {
    scheduler.Start();
    clock.WaitForWaiters();
  }
  // Waits until every run started so far has returned and its thread has
  // ended, leaving the test's own threads and `loops` scheduler loops. A
  // thread that has ended may still be listed for a moment (under an
  // emulator, for longer), so counts are waited for, never read once.
  void Settle(int loops = 1) {
    ASSERT_TRUE(waitFor([&] {
      return tandrel_test::ThreadCount() == idleTasks_ + loops;
    })) << tandrel_test::ThreadCount()
        << " threads";
  }
  // Adds `spec` with a job that logs its runs into log_ under `name`.
  void Add(Scheduler& scheduler, const FakeClock& clock, const char* spec,
           const char* name = "job") {
    ASSERT_TRUE(scheduler.AddJob(spec, log_.Job(name, clock)));
  }

  const int idleTasks_ = idleTaskCount();
  RunLog log_;
};

TEST_F(SchedulerTest, FirstRunComesOnTheFirstWholeSecondNinetyAfterStart) {
  const struct {
    const char* start;
    std::chrono::nanoseconds untilFirst;
    const char* first;
  } cases[] = {
      {"2024-03-07T14:05:00Z", 90s, "2024-03-07T14:06:30Z"},
      {"2024-03-07T14:05:00.25Z", 89750ms, "2024-03-07T14:06:30Z"},
      {"2024-03-07T14:05:00.999999999Z", 89s + 1ns, "2024-03-07T14:06:30Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    RunLog log;
    FakeClock clock(Utc(c.start));
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddJob("@every 90s", log.Job("check", clock)));
    Start(scheduler, clock);
    Settle();
    EXPECT_THAT(log.Times(), testing::IsEmpty()) << "a run at start";

    clock.Advance(c.untilFirst - 1ns);
    Settle();
    EXPECT_THAT(log.Times(), testing::IsEmpty());
    EXPECT_EQ(clock.Wakeups(), 0u);

    clock.Advance(1ns);
    Settle();
    EXPECT_THAT(log.Times(), testing::ElementsAre(c.first));
    EXPECT_EQ(clock.Wakeups(), 1u);
  }
}

TEST_F(SchedulerTest, LatenessBelowASecondDoesNotAddUp) {
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Scheduler scheduler(clock);
  Add(scheduler, clock, "@every 90s");
  Start(scheduler, clock);

  // Every wake-up comes 0.9 s after its due time.
  clock.Advance(90900ms);
  for (int i = 0; i < 3; ++i) {
    Settle();
    clock.Advance(90s);
  }
  Settle();
  EXPECT_THAT(
      log_.Times(),
      testing::ElementsAre("2024-03-07T14:06:30.9Z", "2024-03-07T14:08:00.9Z",
                           "2024-03-07T14:09:30.9Z", "2024-03-07T14:11:00.9Z"));

  // A prompt wake-up is back on the grid.
  clock.Advance(89100ms - 1ns);
  Settle();
  EXPECT_EQ(log_.Runs().size(), 4u);
  clock.Advance(1ns);
  Settle();
  EXPECT_EQ(log_.Times().back(), "2024-03-07T14:12:30Z");
  EXPECT_EQ(clock.Wakeups(), 5u);
}

TEST_F(SchedulerTest, LateWakeupMovesTheGridWithoutCatchingUp) {
  const struct {
    std::chrono::nanoseconds lateness;
    const char* run;
    const char* next;
  } cases[] = {
      {1s, "2024-03-07T14:06:31Z", "2024-03-07T14:08:01Z"},
      {1500ms, "2024-03-07T14:06:31.5Z", "2024-03-07T14:08:01Z"},
      {200s, "2024-03-07T14:09:50Z", "2024-03-07T14:11:20Z"},
      {1h + 10ms, "2024-03-07T15:06:30.01Z", "2024-03-07T15:08:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    RunLog log;
    FakeClock clock(Utc("2024-03-07T14:05:00Z"));
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddJob("@every 90s", log.Job("check", clock)));
    Start(scheduler, clock);

    clock.Advance(90s + c.lateness);
    Settle();
    EXPECT_THAT(log.Times(), testing::ElementsAre(c.run));

    const auto untilNext = Utc(c.next) - clock.WallNow();
    clock.Advance(untilNext - 1ns);
    Settle();
    EXPECT_EQ(log.Times().size(), 1u);
    clock.Advance(1ns);
    Settle();
    EXPECT_THAT(log.Times(), testing::ElementsAre(c.run, c.next));
    EXPECT_EQ(clock.Wakeups(), 2u);
  }
}

// The check waits on the elapsed clock: a step of the wall clock, either
// way, neither brings it forward nor holds it back. The step wakes the loop
// once (it may have changed the date), and the grid goes on from the run,
// on the wall clock's whole seconds.
TEST_F(SchedulerTest, WallClockStepsNeitherDelayNorHastenTheCheck) {
  const struct {
    const char* name;
    std::chrono::nanoseconds step;  // 45 s after the start at 14:05:00
    const char* run;
    const char* next;
  } cases[] = {
      {"back an hour", -1h, "2024-03-07T13:06:30Z", "2024-03-07T13:08:00Z"},
      {"back a day", -24h, "2024-03-06T14:06:30Z", "2024-03-06T14:08:00Z"},
      {"forward two hours", 2h + 500ms, "2024-03-07T16:06:30.5Z",
       "2024-03-07T16:08:00Z"},
      {"forward three days", 72h, "2024-03-10T14:06:30Z",
       "2024-03-10T14:08:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog log;
    FakeClock clock(Utc("2024-03-07T14:05:00Z"));
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddJob("@every 90s", log.Job("check", clock)));
    Start(scheduler, clock);

    clock.Advance(45s);
    clock.JumpWall(c.step);
    Settle();
    EXPECT_THAT(log.Times(), testing::IsEmpty());
    EXPECT_EQ(clock.Wakeups(), 1u);

    clock.Advance(45s - 1ns);
    Settle();
    EXPECT_THAT(log.Times(), testing::IsEmpty());
    clock.Advance(1ns);
    Settle();
    EXPECT_THAT(log.Times(), testing::ElementsAre(c.run));

    clock.Advance(Utc(c.next) - clock.WallNow());
    Settle();
    EXPECT_THAT(log.Times(), testing::ElementsAre(c.run, c.next));
    EXPECT_EQ(clock.Wakeups(), 3u);
  }
}

// A host asleep past the check's due time runs it at the resume, once, and
// the grid moves there; asleep for less, the check comes when its elapsed
// time has passed, sleep included.
TEST_F(SchedulerTest, ACheckDueDuringASuspendRunsAtTheResume) {
  const struct {
    const char* name;
    std::chrono::nanoseconds asleep;  // 30 s after the start at 14:05:00
    std::vector<std::string> runs;    // within 90 s after the resume
  } cases[] = {
      {"eight hours", 8h, {"2024-03-07T22:05:30Z", "2024-03-07T22:07:00Z"}},
      {"a minute and a half",
       90s,
       {"2024-03-07T14:07:00Z", "2024-03-07T14:08:30Z"}},
      {"half a minute", 30s, {"2024-03-07T14:06:30Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog log;
    FakeClock clock(Utc("2024-03-07T14:05:00Z"));
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddJob("@every 90s", log.Job("check", clock)));
    Start(scheduler, clock);

    clock.Advance(30s);
    clock.Suspend(c.asleep);
    Settle();
    clock.AdvanceStepwise(90s, [&] { Settle(); });
    EXPECT_EQ(log.Times(), c.runs);
  }
}

TEST_F(SchedulerTest, DailyRunsAtEachChangeOfTheLocalDate) {
  const struct {
    const char* zone;
    const char* start;
    std::chrono::hours span;
    std::vector<std::string> runs;
  } cases[] = {
      {"UTC",
       "2024-03-07T14:05:00Z",
       72h,
       {"2024-03-08T00:00:00Z", "2024-03-09T00:00:00Z",
        "2024-03-10T00:00:00Z"}},
      {"Asia/Shanghai",
       "2024-03-07T14:05:00Z",
       48h,
       {"2024-03-07T16:00:00Z", "2024-03-08T16:00:00Z"}},
      {"America/New_York",
       "2024-03-09T12:00:00Z",
       48h,
       {"2024-03-10T05:00:00Z", "2024-03-11T04:00:00Z"}},
      // 2024-03-10 has no midnight: it begins at 01:00.
      {"America/Havana",
       "2024-03-08T12:00:00Z",
       96h,
       {"2024-03-09T05:00:00Z", "2024-03-10T05:00:00Z", "2024-03-11T04:00:00Z",
        "2024-03-12T04:00:00Z"}},
      {"America/Santiago",
       "2026-09-05T12:00:00Z",
       24h,
       {"2026-09-06T04:00:00Z"}},
      {"Africa/Cairo", "2026-04-23T12:00:00Z", 24h, {"2026-04-23T22:00:00Z"}},
      // 2024-11-03 shows midnight twice: one run, at the first.
      {"America/Havana",
       "2024-11-01T12:00:00Z",
       72h,
       {"2024-11-02T04:00:00Z", "2024-11-03T04:00:00Z",
        "2024-11-04T05:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.start);
    RunLog log;
    FakeClock clock(Utc(c.start));
    clock.SetZone(c.zone);
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddJob("@daily", log.Job("daily", clock)));
    Start(scheduler, clock);
    clock.AdvanceStepwise(c.span, [&] { Settle(); });
    EXPECT_EQ(log.Times(), c.runs);
    EXPECT_EQ(clock.Wakeups(), c.runs.size());
  }
}

// A step of the wall clock, or a resume, that changes the local date runs
// the daily job at once, and its next run comes at the next change of date
// from there; one that leaves the date as it was runs nothing and moves the
// next run to the date's end on the new clock.
TEST_F(SchedulerTest, DailyRunsAtOnceWhenAStepOrAResumeChangesTheDate) {
  const struct {
    const char* name;
    const char* start;
    bool suspend;  // else a step of the wall clock
    std::chrono::nanoseconds by;
    std::vector<std::string> runs;  // by the end of the next date
  } cases[] = {
      {"forward three days",
       "2024-03-07T14:05:00Z",
       false,
       72h,
       {"2024-03-10T14:05:00Z", "2024-03-11T00:00:00Z"}},
      {"back two hours over midnight",
       "2024-03-08T00:30:00Z",
       false,
       -2h,
       {"2024-03-07T22:30:00Z", "2024-03-08T00:00:00Z"}},
      {"back a day",
       "2024-03-08T10:00:00Z",
       false,
       -24h,
       {"2024-03-07T10:00:00Z", "2024-03-08T00:00:00Z"}},
      {"back within the date",
       "2024-03-07T23:00:00Z",
       false,
       -2h,
       {"2024-03-08T00:00:00Z"}},
      {"forward within the date",
       "2024-03-07T10:00:00Z",
       false,
       2h,
       {"2024-03-08T00:00:00Z"}},
      {"asleep over midnight",
       "2024-03-07T20:00:00Z",
       true,
       8h,
       {"2024-03-08T04:00:00Z", "2024-03-09T00:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog log;
    FakeClock clock(Utc(c.start));
    clock.SetZone("UTC");
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddJob("@daily", log.Job("daily", clock)));
    Start(scheduler, clock);
    if (c.suspend) {
      clock.Suspend(c.by);
    } else {
      clock.JumpWall(c.by);
    }
    Settle();
    const auto endOfNextDate = std::chrono::ceil<std::chrono::days>(
                                   clock.WallNow() + std::chrono::days(1)) -
                               clock.WallNow();
    clock.AdvanceStepwise(endOfNextDate - 1s, [&] { Settle(); });
    EXPECT_EQ(log.Times(), c.runs);
  }
}

TEST_F(SchedulerTest, DailyNeverRunsBeforeTheWallClockShowsMidnight) {
  FakeClock clock(Utc("2024-03-07T23:58:00Z"));
  clock.SetZone("UTC");
  Scheduler scheduler(clock);
  Add(scheduler, clock, "@daily");
  Start(scheduler, clock);

  clock.Advance(1min);
  clock.JumpWall(-300ms);
  // A minute later the wall clock shows 23:59:59.7.
  clock.Advance(1min);
  Settle();
  EXPECT_THAT(log_.Times(), testing::IsEmpty());
  clock.Advance(300ms - 1ns);
  Settle();
  EXPECT_THAT(log_.Times(), testing::IsEmpty());
  clock.Advance(1ns);
  Settle();
  EXPECT_THAT(log_.Times(), testing::ElementsAre("2024-03-08T00:00:00Z"));
}

TEST_F(SchedulerTest, RunsDueAtOneWakeupStartTogetherEarliestFirst) {
  const struct {
    const char* name;
    const char* start;
    std::vector<std::pair<const char*, const char*>> jobs;  // added in order
    std::chrono::nanoseconds advance;
    std::vector<std::string> order;
  } cases[] = {
      // Due at 14:06:30 and 14:06:00; the wake-up comes at 14:08:20.
      {"late wake-up",
       "2024-03-07T14:05:00Z",
       {{"@every 90s", "ninety"}, {"@every 60s", "sixty"}},
       200s,
       {"sixty", "ninety"}},
      // Both due at midnight: the order of adding decides.
      {"midnight, check added first",
       "2024-03-07T23:58:30Z",
       {{"@every 90s", "check"}, {"@daily", "daily"}},
       90s,
       {"check", "daily"}},
      {"midnight, daily added first",
       "2024-03-07T23:58:30Z",
       {{"@daily", "daily"}, {"@every 90s", "check"}},
       90s,
       {"daily", "check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLog log;
    FakeClock clock(Utc(c.start));
    clock.SetZone("UTC");
    Scheduler scheduler(clock);
    for (const auto& [spec, name] : c.jobs) {
      ASSERT_TRUE(scheduler.AddJob(spec, log.Job(name, clock)));
    }
    Start(scheduler, clock);
    clock.Advance(c.advance);
    Settle();
    std::vector<RunRecord> runs = log.Runs();
    ASSERT_EQ(runs.size(), c.order.size());
    std::sort(
        runs.begin(), runs.end(),
        [](const RunRecord& a, const RunRecord& b) { return a.tid < b.tid; });
    std::vector<std::string> order;
    for (const RunRecord& run : runs) {
      order.push_back(run.job);
      EXPECT_EQ(run.at, Iso(clock.WallNow())) << run.job;
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(clock.Wakeups(), 1u);
  }
}

TEST_F(SchedulerTest, RunsOfOneJobOverlap) {
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Gate gate;
  {
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddJob("@every 90s", gate.Job()));
    Start(scheduler, clock);
    clock.Advance(90s);
    clock.Advance(90s);
    clock.Advance(90s);
    EXPECT_TRUE(gate.WaitRunning(3));
    gate.Open();
    EXPECT_EQ(scheduler.Stop().wait_for(1min), std::future_status::ready);
  }
  EXPECT_EQ(gate.Returned(), 3);
  Settle(0);
}

TEST_F(SchedulerTest, StopWaitsForTheRunsStillGoing) {
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Gate gate;
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddJob("@every 90s", gate.Job()));
  Add(scheduler, clock, "@every 60s", "quick");
  Start(scheduler, clock);
  clock.Advance(90s);
  ASSERT_TRUE(gate.WaitRunning(1));
  Settle(2);  // the quick run's thread has ended; the loop and held run remain

  std::shared_future<void> done = scheduler.Stop();
  // The loop is gone; the held run is all that is left.
  Settle(1);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(scheduler.Stop().wait_for(0s), std::future_status::timeout);

  gate.Open();
  EXPECT_EQ(done.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(gate.Returned(), 1);
  EXPECT_EQ(scheduler.Stop().wait_for(0s), std::future_status::ready);
  EXPECT_THAT(log_.Times(), testing::ElementsAre("2024-03-07T14:06:30Z"));
}

TEST_F(SchedulerTest, StopWithNoRunGoingIsReadyAtOnce) {
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Scheduler never(clock);
  EXPECT_EQ(never.Stop().wait_for(0s), std::future_status::ready);

  Scheduler scheduler(clock);
  Add(scheduler, clock, "@every 90s");
  Start(scheduler, clock);
  clock.Advance(90s);
  Settle();
  EXPECT_EQ(scheduler.Stop().wait_for(1min), std::future_status::ready);
  Settle(0);
}

TEST_F(SchedulerTest, NothingRunsAfterStop) {
  FakeClock clock(Utc("2024-03-07T23:58:00Z"));
  clock.SetZone("UTC");
  Scheduler scheduler(clock);
  Add(scheduler, clock, "@every 90s");
  Add(scheduler, clock, "@daily");
  Start(scheduler, clock);
  clock.Advance(45s);
  ASSERT_EQ(scheduler.Stop().wait_for(1min), std::future_status::ready);
  Settle(0);

  scheduler.Start();  // a stopped scheduler stays stopped
  EXPECT_EQ(tandrel_test::ThreadCount(), idleTasks_);
  clock.Advance(10min);
  clock.AdvanceStepwise(48h);
  Settle(0);
  EXPECT_THAT(log_.Times(), testing::IsEmpty());
}

TEST_F(SchedulerTest, SecondStartDoesNothing) {
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Scheduler scheduler(clock);
  Add(scheduler, clock, "@every 90s");
  Start(scheduler, clock);
  clock.Advance(30s);
  scheduler.Start();
  EXPECT_EQ(tandrel_test::ThreadCount(), idleTasks_ + 1);
  clock.Advance(60s);
  Settle();
  EXPECT_THAT(log_.Times(), testing::ElementsAre("2024-03-07T14:06:30Z"));
}

TEST_F(SchedulerTest, JobAddedWhileRunningIsReckonedFromThatMoment) {
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Scheduler scheduler(clock);
  Add(scheduler, clock, "@every 90s", "first");
  Start(scheduler, clock);
  clock.Advance(30500ms);
  Add(scheduler, clock, "@every 60s", "second");
  // The loop wakes to take the new job into its reckoning.
  ASSERT_TRUE(waitFor([&] { return clock.Wakeups() == 1; }));
  clock.WaitForWaiters();

  clock.AdvanceStepwise(150s, [&] { Settle(); });
  std::vector<std::string> runs;
  for (const RunRecord& run : log_.Runs())
    runs.push_back(run.job + " " + run.at);
  EXPECT_THAT(runs,
              testing::UnorderedElementsAre(
                  "first 2024-03-07T14:06:30Z", "second 2024-03-07T14:06:30Z",
                  "second 2024-03-07T14:07:30Z", "first 2024-03-07T14:08:00Z"));
}

TEST_F(SchedulerTest, AddJobRejectsBadSchedulesAndEmptyJobs) {
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Scheduler scheduler(clock);
  platform::Result<int> bad = scheduler.AddJob("@foo", log_.Job("x", clock));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            R"(failed to parse schedule "@foo": unknown schedule)");
  platform::Result<int> empty = scheduler.AddJob("@every 90s", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text,
            R"(failed to add job "@every 90s": the job is empty)");

  platform::Result<int> first =
      scheduler.AddJob("@every 90s", log_.Job("a", clock));
  platform::Result<int> second =
      scheduler.AddJob("@daily", log_.Job("b", clock));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first.value(), 1);
  EXPECT_EQ(second.value(), 2);
}

TEST_F(SchedulerTest, FinishedRunsLeaveNoThreadsBehind) {
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Scheduler scheduler(clock);
  Add(scheduler, clock, "@every 90s");
  Start(scheduler, clock);
  constexpr int kRuns = 500;
  clock.AdvanceStepwise(kRuns * 90s);
  Settle();
  EXPECT_EQ(log_.Runs().size(), static_cast<std::size_t>(kRuns));
  // Exactly one wake-up per run.
  EXPECT_EQ(clock.Wakeups(), static_cast<std::uint64_t>(kRuns));
  // The loop is the one thread the scheduler keeps.
  EXPECT_EQ(tandrel_test::ThreadCount(), idleTasks_ + 1);
}

TEST_F(SchedulerTest, DestroyingTheSchedulerDoesNotWaitForRuns) {
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Gate gate;
  auto scheduler = std::make_unique<Scheduler>(clock);
  ASSERT_TRUE(scheduler->AddJob("@every 90s", gate.Job()));
  Start(*scheduler, clock);
  clock.Advance(90s);
  ASSERT_TRUE(gate.WaitRunning(1));
  scheduler.reset();
  Settle(1);  // the held run only
  gate.Open();
  Settle(0);
  EXPECT_EQ(gate.Returned(), 1);
}

// ---- the heartbeat ----

// Counts the beats and notes, with the runs, the order of beats and runs and
// the thread of each.
class BeatLog {
 public:
  // A beat that asks for `gap` until the next one.
  std::function<platform::Clock::ElapsedTime::duration()> Beat(
      const platform::Clock& clock,
      platform::Clock::ElapsedTime::duration gap) {
    return [this, &clock, gap] {
      add("beat", clock);
      return gap;
    };
  }
  std::function<void()> Job(const platform::Clock& clock) {
    return [this, &clock] { add("run", clock); };
  }
  std::vector<RunRecord> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Count(const std::string& kind) {
    int n = 0;
    for (const RunRecord& e : Events()) n += e.job == kind;
    return n;
  }

 private:
  void add(const char* kind, const platform::Clock& clock) {
    std::lock_guard lock(mu_);
    events_.push_back(RunRecord{kind, Iso(clock.WallNow()), gettid()});
  }
  std::mutex mu_;
  std::vector<RunRecord> events_;
};

// With the check due every 90 seconds, a heartbeat whose gap is 90 seconds
// or more rides on the check's wake-ups and adds none; a shorter gap adds
// just the wake-ups it needs. Either way the beat comes at every wake-up.
TEST_F(SchedulerTest, HeartbeatAddsOnlyTheWakeupsItsGapNeeds) {
  const struct {
    const char* name;
    const char* start;
    platform::Clock::ElapsedTime::duration gap;
    std::uint64_t wakeups;  // in six minutes, four checks among them
  } cases[] = {
      {"no gap of its own", "2024-03-07T14:05:00Z",
       platform::Clock::ElapsedTime::duration::max(), 4},
      {"90 s", "2024-03-07T14:05:00Z", 90s, 4},
      {"90 s, started between seconds", "2024-03-07T14:05:00.25Z", 90s, 4},
      {"5 min", "2024-03-07T14:05:00Z", 5min, 4},
      // At 40 s and 80 s after each check, then the check itself.
      {"40 s", "2024-03-07T14:05:00Z", 40s, 12},
      {"1 s", "2024-03-07T14:05:00Z", 1s, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BeatLog log;
    FakeClock clock(Utc(c.start));
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddJob("@every 90s", log.Job(clock)));
    scheduler.SetHeartbeat(c.gap, log.Beat(clock, c.gap));
    Start(scheduler, clock);
    clock.AdvanceStepwise(6min, [&] { Settle(); });
    EXPECT_EQ(clock.Wakeups(), c.wakeups);
    EXPECT_EQ(log.Count("beat"), static_cast<int>(c.wakeups));
    EXPECT_EQ(log.Count("run"), 4);
  }
}

// The beat runs on the scheduler's own thread, before the runs of its
// wake-up start, never at Start and never after Stop.
TEST_F(SchedulerTest, HeartbeatComesOnTheLoopsThreadBeforeTheRuns) {
  BeatLog log;
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddJob("@every 90s", log.Job(clock)));
  scheduler.SetHeartbeat(30s, log.Beat(clock, 30s));
  Start(scheduler, clock);
  EXPECT_THAT(log.Events(), testing::IsEmpty());
  clock.AdvanceStepwise(180s, [&] { Settle(); });
  scheduler.Stop().wait();
  clock.Advance(1h);

  std::vector<std::string> seen;
  std::set<pid_t> beatThreads;
  std::set<pid_t> runThreads;
  for (const RunRecord& e : log.Events()) {
    seen.push_back(e.job + " " + e.at);
    (e.job == "beat" ? beatThreads : runThreads).insert(e.tid);
  }
  EXPECT_THAT(seen,
              testing::ElementsAre(
                  "beat 2024-03-07T14:05:30Z", "beat 2024-03-07T14:06:00Z",
                  "beat 2024-03-07T14:06:30Z", "run 2024-03-07T14:06:30Z",
                  "beat 2024-03-07T14:07:00Z", "beat 2024-03-07T14:07:30Z",
                  "beat 2024-03-07T14:08:00Z", "run 2024-03-07T14:08:00Z"));
  EXPECT_EQ(beatThreads.size(), 1u);
  EXPECT_EQ(runThreads.size(), 2u);
  EXPECT_EQ(runThreads.count(*beatThreads.begin()), 0u);
}

// Each beat sets the gap until the next one: here 10 s after Start, 20 s
// after the first beat, and no limit of its own after the second, from when
// the beat rides on the check's wake-ups only.
TEST_F(SchedulerTest, EachBeatSetsTheGapUntilTheNext) {
  BeatLog log;
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddJob("@every 90s", log.Job(clock)));
  std::vector<platform::Clock::ElapsedTime::duration> gaps = {
      20s, platform::Clock::ElapsedTime::duration::max()};
  const auto beat = log.Beat(clock, 0s);
  scheduler.SetHeartbeat(10s, [&gaps, beat] {
    beat();
    const auto gap = gaps.empty()
                         ? platform::Clock::ElapsedTime::duration::max()
                         : gaps.front();
    if (!gaps.empty()) gaps.erase(gaps.begin());
    return gap;
  });
  Start(scheduler, clock);
  clock.AdvanceStepwise(200s, [&] { Settle(); });

  std::vector<std::string> seen;
  for (const RunRecord& e : log.Events()) seen.push_back(e.job + " " + e.at);
  EXPECT_THAT(seen,
              testing::ElementsAre(
                  "beat 2024-03-07T14:05:10Z", "beat 2024-03-07T14:05:30Z",
                  "beat 2024-03-07T14:06:30Z", "run 2024-03-07T14:06:30Z",
                  "beat 2024-03-07T14:08:00Z", "run 2024-03-07T14:08:00Z"));
  EXPECT_EQ(clock.Wakeups(), 4u);
}

// A heartbeat set on a running scheduler first beats its first gap after it
// was set, whatever the loop was doing then: asleep (the change wakes it only
// to take the new time, without a beat), or inside a beat of the heartbeat
// before, whose own gap (30 s here) then does not replace the new one's.
// Removed, it beats no more.
TEST_F(SchedulerTest, HeartbeatSetWhileRunningFirstBeatsItsFirstGapLater) {
  for (const bool insideABeat : {false, true}) {
    SCOPED_TRACE(insideABeat ? "set while the loop is inside a beat"
                             : "set while the loop sleeps");
    BeatLog log;
    FakeClock clock(Utc("2024-03-07T14:05:00Z"));
    Scheduler scheduler(clock);
    ASSERT_TRUE(scheduler.AddJob("@daily", log.Job(clock)));
    tandrel_test::HeldBeat held(30s);
    if (insideABeat) scheduler.SetHeartbeat(1s, held.Beat());
    Start(scheduler, clock);
    // Advance returns only once the loop sleeps again, after the held beat.
    std::thread advance;
    if (insideABeat) {
      advance = std::thread([&clock] { clock.Advance(1s); });
      ASSERT_TRUE(held.WaitEntered());
    }
    const std::uint64_t wakeups = clock.Wakeups();
    const platform::Clock::WallTime set = clock.WallNow();
    scheduler.SetHeartbeat(10s, log.Beat(clock, 10s));
    if (insideABeat) {
      held.Open();
      advance.join();
    } else {
      ASSERT_TRUE(waitFor([&] { return clock.Wakeups() > wakeups; }));
      clock.WaitForWaiters();
    }
    EXPECT_EQ(log.Count("beat"), 0);

    clock.AdvanceStepwise(9999ms, [&] { Settle(); });
    EXPECT_EQ(log.Count("beat"), 0);
    clock.AdvanceStepwise(20001ms, [&] { Settle(); });
    std::vector<std::string> seen;
    for (const RunRecord& e : log.Events()) seen.push_back(e.job + " " + e.at);
    EXPECT_THAT(seen, testing::ElementsAre("beat " + Iso(set + 10s),
                                           "beat " + Iso(set + 20s),
                                           "beat " + Iso(set + 30s)));

    const std::uint64_t beforeRemoval = clock.Wakeups();
    scheduler.SetHeartbeat(10s, nullptr);
    ASSERT_TRUE(waitFor([&] { return clock.Wakeups() > beforeRemoval; }));
    clock.WaitForWaiters();
    clock.AdvanceStepwise(30s, [&] { Settle(); });
    EXPECT_EQ(log.Count("beat"), 3);
    EXPECT_EQ(log.Count("run"), 0);
  }
}

// Starts a scheduler whose one job throws at its first run, and waits for
// the end of the process.
void runThrowingJob(std::function<void()> job) {
  FakeClock clock(Utc("2024-03-07T14:05:00Z"));
  Scheduler scheduler(clock);
  if (!scheduler.AddJob("@every 90s", std::move(job))) return;
  scheduler.Start();
  clock.WaitForWaiters();
  clock.Advance(90s);
  std::promise<void>().get_future().wait();
}

TEST(SchedulerDeathTest, ExceptionEscapingAJobEndsTheProcessWithStatus2) {
  // Under an emulator the host cannot execute the test program again, so
  // the child is a plain fork there.
  GTEST_FLAG_SET(death_test_style,
                 tandrel_test::UnderEmulation() ? "fast" : "threadsafe");
  EXPECT_EXIT(runThrowingJob([] { throw std::runtime_error("boom"); }),
              testing::ExitedWithCode(2),
              testing::Eq("scheduled job 1 (@every 90s) raised an uncaught "
                          "exception: boom\n"));
  EXPECT_EXIT(runThrowingJob([] { throw 42; }), testing::ExitedWithCode(2),
              testing::Eq("scheduled job 1 (@every 90s) raised an uncaught "
                          "exception\n"));
}

// The system clock: a real wait on the elapsed clock, ended by Stop.
TEST(SchedulerSystemClockTest, RunsOnWholeSecondsAndNeverEarly) {
  std::mutex mu;
  std::condition_variable ran;
  std::vector<std::chrono::system_clock::time_point> runs;
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.AddJob("@every 1s", [&] {
    std::lock_guard lock(mu);
    runs.push_back(std::chrono::system_clock::now());
    ran.notify_all();
  }));
  const auto before = std::chrono::system_clock::now();
  scheduler.Start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(ran.wait_for(lock, 1min, [&] { return runs.size() >= 2; }));
  }
  ASSERT_EQ(scheduler.Stop().wait_for(1min), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_GE(runs[0], std::chrono::floor<std::chrono::seconds>(before) + 1s);
  EXPECT_GE(runs[1], std::chrono::floor<std::chrono::seconds>(runs[0]) + 1s);
}

TEST(SchedulerSystemClockTest, StopEndsALongWait) {
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.AddJob("@daily", [] {}));
  scheduler.Start();
  EXPECT_EQ(scheduler.Stop().wait_for(1min), std::future_status::ready);
}

}  // namespace
