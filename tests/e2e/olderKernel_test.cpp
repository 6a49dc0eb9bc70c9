// The real daemon on a kernel older than the one the tests run on, as a
// seccomp filter makes it look: the portable tarball is offered for any
// Linux host.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/emulation.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/procfs.h"

namespace {

using namespace tandrel_test;
using Messages = std::vector<std::string>;

struct RefusalCase {
  const char* name;
  std::string rule;  // tandrel_fail_syscalls's NR:ERRNO[:ARG=VALUE]
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class OlderKernel : public ::testing::TestWithParam<RefusalCase> {};

// The kernel, or a sandbox's seccomp policy, refuses the pidfd calls (see the
// cases). The first check finds the agent missing and starts it, and leaves
// no child behind: the daemon is not process 1 here, so a child it did not
// reap would stay a zombie.
TEST_P(OlderKernel, WithoutThePidfdWaitTheAgentIsStartedAndNoZombieIsLeft) {
  if (UnderEmulation()) GTEST_SKIP() << kEmulatedSeccomp;
  Daemon d;
  d.WriteStartScript("printf 'agent started'\n");
  StartOptions options;
  options.wrapper = {TANDREL_FAIL_SYSCALLS_BIN, GetParam().rule, "--"};
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stdout() << d.Stderr();
  // The daemon itself runs under the filter.
  EXPECT_EQ(
      StatusField(ReadFile("/proc/" + std::to_string(d.pid()) + "/status"),
                  "Seccomp"),
      "2");

  ASSERT_TRUE(d.WaitForLines(3, kNextCheck)) << d.Stdout();
  ASSERT_EQ(LogMessages(d.Stdout()).at(2), msg::AgentMissing(kStartScript));
  ASSERT_TRUE(d.WaitForLines(4, kStartUp)) << d.Stdout();
  EXPECT_EQ(ChildrenOf(d.pid()), std::vector<pid_t>{});

  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript),
                      msg::kStarted + std::string("agent started"),
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
}

std::string refusal(long nr, int err, const std::string& arg = "") {
  return std::to_string(nr) + ":" + std::to_string(err) + arg;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OlderKernel,
    ::testing::Values(
        // Linux 5.3 has pidfd_open but answers waitid(P_PIDFD, ...) with
        // EINVAL.
        RefusalCase{
            "PidfdWaitInvalid",
            refusal(__NR_waitid, EINVAL, ":0=" + std::to_string(P_PIDFD))},
        // A container's seccomp profile may answer it with EPERM instead.
        RefusalCase{
            "PidfdWaitNotPermitted",
            refusal(__NR_waitid, EPERM, ":0=" + std::to_string(P_PIDFD))},
        // Or refuse pidfd_open itself: no pidfd at all.
        RefusalCase{"PidfdOpenNotPermitted", refusal(__NR_pidfd_open, EPERM)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
