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

// Fifty starts, each hit by SIGTERM (twice in a row every other time) after
// a random 0-20 ms or 0-2 ms: only the two outcomes above, never a hang.
TEST(SignalAtStartUp, EndsByDefaultOrStopsInOrder) {
  std::mt19937 random(std::random_device{}());
  // Start-up to the subscription takes a few milliseconds: every other pair
  // of starts draws from the first two only, to land in it more often.
  std::uniform_int_distribution<int> wide(0, 20000), narrow(0, 2000);
  int killed = 0, stopped = 0;
  for (int i = 0; i < 50; ++i) {
    Daemon d;
    d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
    ASSERT_TRUE(d.Start());
    const int delayUs = (i / 2) % 2 == 0 ? wide(random) : narrow(random);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    d.Signal(SIGTERM);
    if (i % 2 == 1) d.Signal(SIGTERM);
    std::string why;
    switch (judge(d, &why)) {
      case Outcome::kKilled:
        ++killed;
        break;
      case Outcome::kStopped:
        ++stopped;
        break;
      case Outcome::kOther:
        ADD_FAILURE() << "start " << i << " ended otherwise\n" << why;
        break;
    }
  }
  std::printf("ended by SIGTERM: %d, stopped in order: %d\n", killed, stopped);
  RecordProperty("killed", killed);
  RecordProperty("stopped", stopped);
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
