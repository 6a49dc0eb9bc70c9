// The real daemon as process 1 of a PID namespace of its own, as the entry
// point of a container is (unshare --pid --fork --mount-proc; root only).
// The start command puts the agent in the background and exits, so the agent
// is re-parented to the daemon. When the agent dies, the daemon reaps it no
// later than its next wake-up, before that wake-up's check probes; the check
// restarts it; and the runner's own statuses stay right meanwhile. Each case
// waits for two checks, about three minutes; they run side by side.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/notifySocket.h"
#include "support/procfs.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

// The child of `daemon` that runs as the agent, alive; nothing when there is
// none.
std::optional<pid_t> agentOf(pid_t daemon) {
  for (pid_t child : ChildrenOf(daemon)) {
    const std::string cmdline =
        ReadFile("/proc/" + std::to_string(child) + "/cmdline");
    if (cmdline.starts_with("norvane-agent-release") &&
        ProcessState(child) != 'Z') {
      return child;
    }
  }
  return std::nullopt;
}

// The number of zombies among the children of `daemon`.
int zombiesOf(pid_t daemon) {
  int zombies = 0;
  for (pid_t child : ChildrenOf(daemon)) zombies += ProcessState(child) == 'Z';
  return zombies;
}

struct Pid1Case {
  const char* name;
  // With a watchdog of two seconds the daemon wakes every second, and reaps
  // at each of those wake-ups too, while the runs go on.
  bool frequentWakeups;
};

void PrintTo(const Pid1Case& c, std::ostream* os) { *os << c.name; }

class ProcessOne : public ::testing::TestWithParam<Pid1Case> {};

TEST_P(ProcessOne, ReapsTheDeadAgentAndRestartsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
  const bool frequent = GetParam().frequentWakeups;
  Daemon d;
  d.WriteConfig("startPath=sh ../start.sh\n");
  // Starts the agent in the background each time; the second run fails
  // after starting it.
  WriteFile(d.Path("start.sh"),
            "echo run >>../runs\n"
            "bash -c 'exec -a norvane-agent-release sleep 100000' "
            "</dev/null >/dev/null 2>&1 &\n"
            "printf 'agent started'\n"
            "[ \"$(wc -l <../runs)\" -lt 2 ] || exit 3\n");
  tandrel_test::NotifySocket socket;
  StartOptions options;
  options.pidNamespace = true;
  options.realPs = true;
  if (frequent) {
    options.env = {"NOTIFY_SOCKET=" + socket.Name(), "WATCHDOG_USEC=2000000"};
  }
  // Takes the pings as they come, as a service manager does; a full queue
  // would cost a log line.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) socket.Next(100ms);
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& reader;
    ~Join() {
      done = true;
      reader.join();
    }
  } join{done, reader};
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stdout() << d.Stderr();
  EXPECT_NE(ReadFile("/proc/" + std::to_string(d.pid()) + "/status")
                .find("\nNSpid:\t" + std::to_string(d.pid()) + "\t1\n"),
            std::string::npos)
      << "not process 1 of its namespace";

  // The first check starts the agent, which the daemon inherits.
  ASSERT_TRUE(d.WaitForLines(4, kNextCheck)) << d.Stdout() << d.Stderr();
  std::optional<pid_t> agent;
  ASSERT_TRUE(WaitFor([&] { return (agent = agentOf(d.pid())).has_value(); },
                      kStartUp));

  ASSERT_EQ(::kill(*agent, SIGKILL), 0);
  if (frequent) {
    // Reaped at one of the next wake-ups, long before the next check.
    EXPECT_TRUE(WaitFor([&] { return ProcessState(*agent) == 0; }, 30s));
    EXPECT_EQ(LogMessages(d.Stdout()).size(), 4u) << "the next check ran";
  } else {
    // A zombie of the daemon's until its next wake-up.
    EXPECT_TRUE(WaitFor([&] { return ProcessState(*agent) == 'Z'; }, 30s));
  }

  // The next check: the zombie is gone by the time it probes, the agent is
  // missing and is started again, and the start command's failure is logged
  // with its own status.
  ASSERT_TRUE(d.WaitForLines(5, kNextCheck)) << d.Stdout();
  EXPECT_EQ(ProcessState(*agent), 0) << "the dead agent was not reaped";
  ASSERT_TRUE(d.WaitForLines(6, kStartUp)) << d.Stdout();
  std::optional<pid_t> second;
  EXPECT_TRUE(WaitFor([&] { return (second = agentOf(d.pid())).has_value(); },
                      kStartUp));
  EXPECT_NE(second, agent);
  EXPECT_EQ(zombiesOf(d.pid()), 0);

  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  const std::string missing = msg::AgentMissing(kStartScript);
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner, missing,
                      msg::kStarted + std::string("agent started"), missing,
                      msg::kStartFailed + std::string("exit status 3"),
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
  // The namespace ended with its first process, and the agent with it.
  if (second) {
    EXPECT_TRUE(WaitFor([&] { return ProcessState(*second) == 0; }, kExit));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessOne,
    ::testing::Values(Pid1Case{"ReapsAtTheChecks", false},
                      Pid1Case{"ReapsAtEveryWakeup", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
