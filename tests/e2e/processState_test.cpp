// The real daemon started with odd signal state, as scripts and supervisors
// start it: its start command sees exactly the state the daemon was started
// with (the subscribed signals back at their default action, SIGCHLD at its
// default), and with SIGCHLD ignored the daemon still runs its commands and
// tells how they ended. Each case waits for the first check, 90 seconds after
// start; they run side by side under ctest -j.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/emulation.h"
#include "support/logLines.h"
#include "support/signalStart.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

// Sends SIGTERM once the daemon has subscribed to it and waits for its exit.
::testing::AssertionResult stopInOrder(Daemon& d) {
  if (!d.Stop()) {
    return ::testing::AssertionFailure() << "SIGTERM never caught";
  }
  return ExitedWith(d.WaitExit(kExit), 0);
}

// ---- the start command's signal state ----

struct StateCase {
  const char* name;
  std::vector<int> ignored;
  std::vector<int> blocked;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class ChildSignalState : public ::testing::TestWithParam<StateCase> {};

// The start command replaces bash by grep, which reads its own state from
// /proc/self/status. The daemon takes SIGINT and SIGTERM over and puts
// SIGCHLD at its default action, so those three start at their default;
// every other signal is as the daemon found it, the C library's internal
// signals 32 and 33 included, and the mask is the one it was started with.
TEST_P(ChildSignalState, StartCommandSeesTheStateTheDaemonWasStartedWith) {
  const StateCase& c = GetParam();
  if (!c.ignored.empty() && UnderEmulation()) {
    GTEST_SKIP() << kEmulatedIgnoredSignals;
  }
  Daemon d;
  d.WriteConfig("startPath=exec grep -E '^Sig(Blk|Ign)' /proc/self/status\n");
  StartOptions options;
  options.ignoredSignals = c.ignored;
  options.blockedSignals = c.blocked;
  ASSERT_TRUE(d.Start(options));
  // The outcome line carries the two lines grep printed.
  ASSERT_TRUE(d.WaitForLines(5, kNextCheck)) << d.Stdout() << d.Stderr();
  EXPECT_TRUE(stopInOrder(d));

  const std::string out = d.Stdout();
  const size_t at = out.find(msg::kStarted);
  ASSERT_NE(at, std::string::npos) << out;
  const auto sets = tandrel_test::SignalSets(out.substr(at));
  ASSERT_EQ(sets.count("SigIgn") + sets.count("SigBlk"), 2u) << out;
  const unsigned long long takenOver = SignalBits({SIGINT, SIGTERM, SIGCHLD});
  EXPECT_EQ(sets.at("SigIgn"), SignalBits(c.ignored) & ~takenOver)
      << std::hex << sets.at("SigIgn");
  EXPECT_EQ(sets.at("SigBlk"), SignalBits(c.blocked))
      << std::hex << sets.at("SigBlk");
  EXPECT_EQ(d.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildSignalState,
    ::testing::Values(StateCase{"NothingIgnoredOrBlocked", {}, {}},
                      StateCase{
                          "SigintAndSigquitIgnored", {SIGINT, SIGQUIT}, {}},
                      StateCase{"EverythingIgnoredAndSomeBlocked",
                                tandrel_test::IgnorableSignals(),
                                {SIGUSR1, SIGHUP, 40}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- SIGCHLD ignored ----

// With SIGCHLD ignored the kernel would reap bash before the daemon could
// wait for it, and the probe and the start command would both seem to fail.
// The daemon puts SIGCHLD back at its default action first thing, so the
// probe runs, the missing agent is started, and the outcome is logged as
// usual.
TEST(SigchldIgnoredAtStart, TheMissingAgentIsStartedAndTheOutcomeLogged) {
  Daemon d;
  d.WriteStartScript("touch ../started\nprintf 'agent started'\n");
  StartOptions options;
  options.ignoredSignals = {SIGCHLD};
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(4, kNextCheck)) << d.Stdout() << d.Stderr();
  EXPECT_TRUE(stopInOrder(d));
  EXPECT_TRUE(std::filesystem::exists(d.Path("started")));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript),
                      msg::kStarted + std::string("agent started"),
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
}

}  // namespace
