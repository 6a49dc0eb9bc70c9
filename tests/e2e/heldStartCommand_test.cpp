// The real daemon with start commands that hold on: one whose grandchild
// keeps the output pipes, and one that never ends by itself. The checks go on
// on schedule, and a stop waits for the running command and no longer.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

// The start command starts the "agent" with a double fork: the grandchild
// belongs to nobody the daemon waits for, yet it holds the command's output
// pipes until the test lets it end. The run waits for the pipes; meanwhile
// the next check runs on schedule, finds the agent and logs nothing; a stop
// waits for the held run and no longer.
TEST(DoubleForkingStartCommand, NextCheckRunsAndTheStopWaitsForThePipes) {
  Daemon d;
  WriteFile(d.Path("hold"), "");
  d.WriteStartScript(std::string("printf '%s' '") + kAgentPsLine +
                     "' > ../ps-table\n"
                     "( ( while [ -e ../hold ]; do sleep 0.1; "
                     "done ) & )\n"
                     "printf started\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  ASSERT_TRUE(d.WaitForLines(3, kNextCheck)) << d.Stdout();
  ASSERT_TRUE(WaitFor([&] { return d.PsCalls().size() >= 2; }, kNextCheck))
      << d.Stdout();
  // The second check has found the agent; give its (silent) end a moment.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript)}));

  ASSERT_TRUE(d.Stop());
  ASSERT_TRUE(d.WaitForLines(4, kExit)) << d.Stdout();
  ASSERT_TRUE(d.WaitUntilDelivered(SIGTERM, kExit));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(d.Running());
  std::filesystem::remove(d.Path("hold"));
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript), msg::kStopping,
                      msg::kStarted + std::string("started"), msg::kExited}));
  EXPECT_EQ(d.PsCalls().size(), 2u);
  EXPECT_EQ(d.DayFileText(), out);
}

// A start command that never ends by itself: SIGTERM, twice, gets the stop
// line, and the exit line comes only once the command has ended (here by a
// signal, which the run logs first).
TEST(EndlessStartCommand, TheExitLineComesOnlyAfterItEnds) {
  Daemon d;
  WriteFile(d.Path("hold"), "");
  // `bash -c` runs the one command in its own place, so $$ is the process
  // the daemon waits for.
  d.WriteStartScript(
      "echo $$ > ../command.pid\n"
      "while [ -e ../hold ]; do sleep 0.1; done\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(
      WaitFor([&] { return LineCount(ReadFile(d.Path("command.pid"))) == 1; },
              kNextCheck))
      << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.Stop());
  ASSERT_TRUE(d.WaitForLines(4, kExit)) << d.Stdout();
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitUntilDelivered(SIGTERM, kExit));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(d.Running());
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript), msg::kStopping}));

  const pid_t command =
      static_cast<pid_t>(std::stol(ReadFile(d.Path("command.pid"))));
  ASSERT_EQ(::kill(command, SIGTERM), 0);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript), msg::kStopping,
                      msg::kStartFailed + std::string("signal: terminated"),
                      msg::kExited}));
  EXPECT_EQ(d.DayFileText(), out);
}

}  // namespace
