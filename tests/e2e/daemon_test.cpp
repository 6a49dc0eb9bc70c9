// The real daemon in a deployment of its own: start-up, the stop on SIGINT
// and SIGTERM, and the agent check as the scheduler runs it.
// The cases that wait for the first check take about 90 seconds each; they
// are independent and run side by side under ctest -j.

#include "support/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/logLines.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

// ---- start-up and an orderly stop ----

struct StopCase {
  const char* name;
  std::string config;
  std::string startPath;  // as the daemon should log it
  int signal;
  bool sigintIgnoredAtStart;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class OrderlyStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(OrderlyStop, LogsStartUpThenStopsOnTheSignal) {
  const StopCase& c = GetParam();
  Daemon d;
  d.WriteConfig(c.config);
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(d.Start(c.sigintIgnoredAtStart));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stdout() << d.Stderr();
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(d.WaitUntilCaught(c.signal, kStartUp));
  d.Signal(c.signal);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out),
            (Messages{msg::StartPath(c.startPath), msg::kBanner, msg::kStopping,
                      msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
  // The first line's time is UTC, as TZ says, and lies within the start-up.
  const auto first = LogLineTime(SplitLines(out).at(0));
  ASSERT_TRUE(first);
  EXPECT_GE(*first, before);
  EXPECT_LE(*first, after);
  // The day's file holds exactly what standard output got.
  ASSERT_EQ(d.LogNames(), std::vector<std::string>{UtcLogName(*first)});
  EXPECT_EQ(ReadFile(d.Path("work/log/" + UtcLogName(*first))), out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderlyStop,
    ::testing::Values(StopCase{"SigtermWithAConfiguredCommand",
                               "# deployment\n  startPath =  echo  hi \n",
                               "echo  hi", SIGTERM, false},
                      StopCase{"SigintWithTheDefaultCommand", "",
                               "sh ../start.sh", SIGINT, false},
                      StopCase{"SigintIgnoredAtStartIsStillDelivered",
                               "startPath=sh ../start.sh\n", "sh ../start.sh",
                               SIGINT, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the agent check, 90 seconds after start ----

// The first call of the probe's ps, against the banner's time: 90 s after the
// scheduler's start cut to the second, give or take the whole-second headers,
// so never sooner than 89 s. A busy machine can wake the scheduler late and
// start bash and ps slowly, which only makes the call later; the upper bound
// leaves room for that and still tells a 90 s check from a wrong period. The
// exact grid is pinned on a fake clock (scheduler_test).
void expectFirstCheckOnTime(const Daemon& d) {
  const auto banner = LogLineTime(SplitLines(d.Stdout()).at(1));
  ASSERT_TRUE(banner);
  const std::vector<std::time_t> calls = d.PsCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_GE(calls[0] - *banner, 89);
  EXPECT_LE(calls[0] - *banner, 90 + kLateOnABusyMachine);
}

TEST(AgentCheck, RunsTheStartCommandWhenNoAgentRuns) {
  Daemon d;
  d.WriteStartScript("touch ../started\nprintf 'agent started'\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(4, kNextCheck)) << d.Stdout() << d.Stderr();
  expectFirstCheckOnTime(d);
  EXPECT_TRUE(std::filesystem::exists(d.Path("started")));
  d.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript),
                      msg::kStarted + std::string("agent started"),
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.PsCalls().size(), 1u);
}

TEST(AgentCheck, IsSilentWhileTheAgentRuns) {
  Daemon d;
  d.WriteStartScript("touch ../started\n");
  d.SetProcessTable(kAgentPsLine);
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(2, kStartUp));
  ASSERT_TRUE(WaitFor([&] { return !d.PsCalls().empty(); }, kNextCheck));
  expectFirstCheckOnTime(d);
  // The stop waits for the check run that has just probed, so whatever that
  // run logs lands before the exit line.
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::kStopping, msg::kExited}));
  EXPECT_FALSE(std::filesystem::exists(d.Path("started")));
}

// A stop waits, without a limit, for the start command still running, and a
// second signal during that wait changes nothing.
TEST(AgentCheck, StopWaitsForTheRunningStartCommand) {
  Daemon d;
  d.WriteConfig("startPath=sh ../start.sh\n");
  // The command holds until the test removes ../hold (or the whole
  // deployment).
  WriteFile(d.Path("hold"), "");
  WriteFile(d.Path("start.sh"),
            "touch ../started\n"
            "while [ -e ../hold ]; do sleep 0.1; done\n"
            "printf done\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(WaitFor(
      [&] { return std::filesystem::exists(d.Path("started")); }, kNextCheck))
      << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.Stop());
  ASSERT_TRUE(d.WaitForLines(4, kExit)) << d.Stdout();
  d.Signal(SIGINT);
  ASSERT_TRUE(d.WaitUntilDelivered(SIGINT, kExit));
  EXPECT_TRUE(d.Running());
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript), msg::kStopping}));

  std::filesystem::remove(d.Path("hold"));
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript), msg::kStopping,
                      msg::kStarted + std::string("done"), msg::kExited}));
}

}  // namespace
