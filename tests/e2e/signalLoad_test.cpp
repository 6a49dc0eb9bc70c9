// The real daemon under SIGTERM at every stage: during start-up, while idle,
// during a check and during a start command, once and twice in a row. Every
// time it either ends by the signal's default action (before it has
// subscribed) or stops in order with status 0 and its last line written, and
// it never waits longer than the command still running.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/emulation.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/procfs.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

// Whether the daemon sleeps in an open(2), as it does on a FIFO without a
// writer.
bool blockedInOpen(pid_t pid) {
  const std::string syscall =
      ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  return syscall.starts_with("257 ") && ProcessState(pid) == 'S';
}

// ---- during start-up, before the subscription ----

struct EarlyCase {
  const char* name;
  bool sigintIgnored;
  std::vector<int> signals;  // sent in this order
  int endsBy;
};

void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

class SignalBeforeSubscription : public ::testing::TestWithParam<EarlyCase> {};

// The configuration is a FIFO nobody writes to, so the daemon waits in its
// open, before it has logged anything or subscribed to a signal. There, the
// signals have their default effect; a SIGINT ignored at start stays ignored.
TEST_P(SignalBeforeSubscription, HasItsDefaultEffect) {
  const EarlyCase& c = GetParam();
  if (c.sigintIgnored && UnderEmulation()) {
    GTEST_SKIP() << kEmulatedIgnoredSignals;
  }
  Daemon d;
  ASSERT_EQ(
      ::mkfifo(d.Path("work/config/application.properties").c_str(), 0644), 0);
  StartOptions options;
  options.sigintIgnored = c.sigintIgnored;
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(WaitFor([&] { return blockedInOpen(d.pid()); }, kStartUp));
  // Every signal but the last leaves it waiting there.
  for (size_t i = 0; i + 1 < c.signals.size(); ++i) {
    d.Signal(c.signals[i]);
    ASSERT_TRUE(d.WaitUntilDelivered(c.signals[i], kExit));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(d.Running());
    EXPECT_TRUE(blockedInOpen(d.pid()));
  }
  d.Signal(c.signals.back());
  EXPECT_TRUE(KilledBy(d.WaitExit(kExit), c.endsBy));
  EXPECT_EQ(d.Stdout(), "");
  EXPECT_EQ(d.Stderr(), "");
  EXPECT_FALSE(std::filesystem::exists(d.Path("work/log")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalBeforeSubscription,
    ::testing::Values(EarlyCase{"Sigterm", false, {SIGTERM}, SIGTERM},
                      EarlyCase{"Sigint", false, {SIGINT}, SIGINT},
                      EarlyCase{"IgnoredSigintThenSigterm",
                                true,
                                {SIGINT, SIGTERM},
                                SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- racing the start-up ----

// What one start that got SIGTERM came to.
enum class Outcome { kKilled, kStopped, kOther };

// Judges a run that got SIGTERM at an unknown stage of its start-up: either
// the default action ended it, leaving on standard output a prefix of the
// start-up lines and in the day's file a prefix of those; or it stopped in
// order, with the whole sequence in both.
Outcome judge(Daemon& d, std::string* why) {
  const std::optional<int> status = d.WaitExit(kExit);
  const std::string out = d.Stdout();
  const std::string file = d.DayFileText();
  const Messages startUp{msg::StartPath(kStartScript), msg::kBanner};
  const Messages stopped{msg::StartPath(kStartScript), msg::kBanner,
                         msg::kStopping, msg::kExited};
  const Messages lines = LogMessages(out);
  *why = "stdout:\n" + out + "file:\n" + file + "stderr:\n" + d.Stderr();
  if (d.Stderr() != "") return Outcome::kOther;
  if (KilledBy(status, SIGTERM)) {
    // Whole lines only, and no more of them than start-up writes; the file
    // may lack the last line standard output got.
    if (lines.size() > startUp.size() ||
        !std::equal(lines.begin(), lines.end(), startUp.begin())) {
      return Outcome::kOther;
    }
    if (!out.starts_with(file)) return Outcome::kOther;
    if (SplitLines(out).size() - SplitLines(file).size() > 1) {
      return Outcome::kOther;
    }
    return Outcome::kKilled;
  }
  if (ExitedWith(status, 0) && lines == stopped && file == out) {
    return Outcome::kStopped;
  }
  return Outcome::kOther;
}

// Starts hit by SIGTERM (twice in a row every other time) after a delay that
// follows the start-up's own pace, staircase fashion: after an end by the
// default action the next delay is longer, after an orderly stop shorter. So
// the signals keep landing on both sides of the subscription, the window
// this case aims at, however fast or loaded the machine is. At least 40
// starts, and on until each outcome has come 10 times: only the two
// outcomes above, never a hang, and both of them seen.
TEST(SignalAtStartUp, EndsByDefaultOrStopsInOrder) {
  constexpr int kEach = 10;
  constexpr int kLeast = 40;
  constexpr int kMost = 300;
  std::mt19937 random(std::random_device{}());
  // Around the current delay, so that the outcomes do not follow one
  // another in lockstep.
  std::uniform_real_distribution<double> spread(0.5, 1.5);
  double delayUs = 2000;
  int killed = 0, stopped = 0, starts = 0;
  for (;
       starts < kMost && (starts < kLeast || killed < kEach || stopped < kEach);
       ++starts) {
    Daemon d;
    d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
    ASSERT_TRUE(d.Start());
    std::this_thread::sleep_for(
        std::chrono::microseconds(static_cast<long>(delayUs * spread(random))));
    d.Signal(SIGTERM);
    if (starts % 2 == 1) d.Signal(SIGTERM);
    std::string why;
    switch (judge(d, &why)) {
      case Outcome::kKilled:
        ++killed;
        delayUs = std::min(delayUs * 1.5 + 100, 5e6);
        break;
      case Outcome::kStopped:
        ++stopped;
        delayUs /= 1.5;
        break;
      case Outcome::kOther:
        ADD_FAILURE() << "start " << starts << " ended otherwise\n" << why;
        break;
    }
  }
  std::printf("%d starts: ended by SIGTERM %d, stopped in order %d\n", starts,
              killed, stopped);
  RecordProperty("killed", killed);
  RecordProperty("stopped", stopped);
  EXPECT_GE(killed, kEach) << "no signal landed before the subscription";
  EXPECT_GE(stopped, kEach) << "no signal landed after the subscription";
}

// ---- after the subscription ----

TEST(SignalWhileIdle, TwiceInARowStopsOnce) {
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  ASSERT_TRUE(d.Stop());
  d.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.DayFileText(), out);
  EXPECT_EQ(d.Stderr(), "");
}

// Where in a check run the signals arrive: the probe's `ps`, or the start
// command, waits until the test removes the file "hold".
enum class Stage { kProbe, kStartCommand };

struct RunCase {
  const char* name;
  Stage stage;
  std::vector<int> signals;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class SignalDuringRun : public ::testing::TestWithParam<RunCase> {};

// The stop line comes at once; the run goes on to its end, start command
// included; then the exit line, and status 0. A second signal changes
// nothing.
TEST_P(SignalDuringRun, StopWaitsForTheRunAndNoLonger) {
  const RunCase& c = GetParam();
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
  WriteFile(d.Path("hold"), "");
  const std::string wait = "touch '" + d.Path("waiting") + "'\nwhile [ -e '" +
                           d.Path("hold") + "' ]; do sleep 0.05; done\n";
  if (c.stage == Stage::kProbe) {
    WriteFile(d.Path("bin/ps"),
              "#!/bin/sh\n" + wait +
                  "echo 'UID PID PPID C STIME TTY TIME CMD'\n"
                  "date +%s >> '" +
                  d.Path("ps-calls") + "'\n",
              0755);
    WriteFile(d.Path("start.sh"), "printf started\n");
  } else {
    WriteFile(d.Path("start.sh"), wait + "printf started\n");
  }
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  ASSERT_TRUE(WaitFor(
      [&] { return std::filesystem::exists(d.Path("waiting")); }, kNextCheck))
      << d.Stdout();
  ASSERT_TRUE(d.WaitUntilCaught(SIGTERM, kStartUp));
  for (int sig : c.signals) {
    d.Signal(sig);
    ASSERT_TRUE(d.WaitUntilDelivered(sig, kExit));
  }
  const Messages startUp{msg::StartPath(kStartScript), msg::kBanner};
  Messages soFar = startUp;
  if (c.stage == Stage::kStartCommand) {
    soFar.push_back(msg::AgentMissing(kStartScript));
  }
  soFar.push_back(msg::kStopping);
  ASSERT_TRUE(d.WaitForLines(soFar.size(), kExit)) << d.Stdout();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(d.Running());
  EXPECT_EQ(LogMessages(d.Stdout()), soFar);

  std::filesystem::remove(d.Path("hold"));
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  Messages all = startUp;
  if (c.stage == Stage::kProbe) {
    all.insert(all.end(), {msg::kStopping, msg::AgentMissing(kStartScript)});
  } else {
    all.insert(all.end(), {msg::AgentMissing(kStartScript), msg::kStopping});
  }
  all.insert(all.end(), {msg::kStarted + std::string("started"), msg::kExited});
  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out), all);
  EXPECT_EQ(d.DayFileText(), out);
  EXPECT_EQ(d.Stderr(), "");
  EXPECT_EQ(d.PsCalls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalDuringRun,
    ::testing::Values(
        RunCase{"DuringTheProbe", Stage::kProbe, {SIGTERM}},
        RunCase{"TwiceDuringTheProbe", Stage::kProbe, {SIGTERM, SIGTERM}},
        RunCase{"TwiceDuringTheStartCommand",
                Stage::kStartCommand,
                {SIGTERM, SIGTERM}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
