// The child registry: registered children keep their statuses for their
// runners, whoever reaps them; every other child is reaped and dropped.

#include "platform/children.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/childReport.h"
#include "support/emulation.h"
#include "support/syscallFilter.h"

extern char** environ;

namespace platform {
namespace {

// Starts `sh -c command` as a child of this process; returns 0 or an errno.
int spawnShell(const std::string& command, pid_t* pid) {
  std::string arg0 = "sh", arg1 = "-c", arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  return ::posix_spawn(pid, "/bin/sh", nullptr, nullptr, argv, environ);
}

// Blocks until the child's exit descriptor is readable; false after a
// minute.
bool waitUntilEnded(const RegisteredChild& child) {
  pollfd p{child.ExitFd(), POLLIN, 0};
  return ::poll(&p, 1, 60 * 1000) == 1;
}

class ChildrenTest : public ::testing::Test {
 protected:
  // Every case leaves no child behind, reaped or not.
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
    EXPECT_EQ(errno, ECHILD);
  }
};

TEST_F(ChildrenTest, ReapOrphansReapsEveryUnregisteredChild) {
  EXPECT_EQ(ReapOrphans(), 0);  // no child at all
  std::vector<pid_t> pids(3);
  for (pid_t& pid : pids) ASSERT_EQ(spawnShell("exit 3", &pid), 0);
  for (pid_t pid : pids) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  }
  EXPECT_EQ(ReapOrphans(), 3);
  EXPECT_EQ(ReapOrphans(), 0);
}

TEST_F(ChildrenTest, ReapOrphansKeepsTheStatusOfARegisteredChild) {
  RegisteredChild child;
  ASSERT_EQ(child.Spawn([](pid_t* pid) { return spawnShell("exit 7", pid); }),
            0);
  ASSERT_GE(child.ExitFd(), 0) << "pidfd_open is missing here";
  EXPECT_TRUE(::fcntl(child.ExitFd(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(waitUntilEnded(child));
  EXPECT_EQ(ReapOrphans(), 0);  // reaped, but not an orphan
  EXPECT_EQ(::kill(child.pid(), 0), -1) << "still a zombie";

  Result<int> first = child.Wait();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(WIFEXITED(first.value()) && WEXITSTATUS(first.value()) == 7);
  Result<int> again = child.Wait();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again.value(), first.value());
}

// The runner blocks in Wait first; the reaper takes the child when it ends.
TEST_F(ChildrenTest, AWaitingRunnerGetsTheStatusTheReaperTook) {
  RegisteredChild child;
  ASSERT_EQ(child.Spawn([](pid_t* pid) {
    return spawnShell("sleep 0.2; kill -TERM $$", pid);
  }),
            0);
  std::atomic<bool> waited{false};
  std::optional<Result<int>> result;  // set by the runner before `waited`
  std::thread runner([&] {
    result = child.Wait();
    waited = true;
  });
  while (!waited) ReapOrphans();
  runner.join();
  ASSERT_TRUE(*result) << result->error().text;
  EXPECT_TRUE(WIFSIGNALED(**result) && WTERMSIG(**result) == SIGTERM);
}

TEST_F(ChildrenTest, WaitReapsTheChildItself) {
  RegisteredChild child;
  ASSERT_EQ(child.Spawn([](pid_t* pid) { return spawnShell("exit 0", pid); }),
            0);
  Result<int> result = child.Wait();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_TRUE(WIFEXITED(result.value()) && WEXITSTATUS(result.value()) == 0);
  // Nothing is left for the reaper, and the child is out of the registry.
  EXPECT_EQ(ReapOrphans(), 0);
}

TEST_F(ChildrenTest, AFailedSpawnRegistersNothing) {
  RegisteredChild child;
  EXPECT_EQ(child.Spawn([](pid_t*) { return EAGAIN; }), EAGAIN);
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(child.ExitFd(), -1);
}

// A child that something outside the registry reaped (here a waitpid of the
// test's own) leaves Wait an error rather than a hang.
TEST_F(ChildrenTest, AChildTakenElsewhereGivesAWaitError) {
  RegisteredChild child;
  ASSERT_EQ(child.Spawn([](pid_t* pid) { return spawnShell("exit 0", pid); }),
            0);
  ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());
  Result<int> result = child.Wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "wait: no child processes");
}

// Once the reaper has taken a child, the system may hand its pid to another
// process; so Wait never waits by pid, which could then be someone else's,
// but through the child's pidfd. A filter that refuses every wait by pid (a
// waitid for anything but a pidfd, a waitpid that would block) leaves Wait
// its status all the same.
TEST_F(ChildrenTest, WaitsThroughThePidfdNeverByPid) {
  if (tandrel_test::UnderEmulation()) {
    GTEST_SKIP() << tandrel_test::kEmulatedSeccomp;
  }
  using tandrel_test::SyscallFailure;
  const std::string report = tandrel_test::ReportFromChild([] {
    RegisteredChild child;
    if (child.Spawn([](pid_t* pid) { return spawnShell("exit 5", pid); }) !=
        0) {
      return std::string("spawn failed");
    }
    const std::string failed = tandrel_test::FailSystemCalls({
        {.nr = __NR_waitid,
         .err = EPERM,
         .when = SyscallFailure::When::kArgDiffers,
         .arg = 0,
         .value = P_PIDFD},
        {.nr = __NR_wait4,
         .err = EPERM,
         .when = SyscallFailure::When::kArgLacksBits,
         .arg = 2,
         .value = WNOHANG},
    });
    if (!failed.empty()) return failed;
    Result<int> result = child.Wait();
    if (!result) return result.error().text;
    return "exit status " + std::to_string(WEXITSTATUS(*result));
  });
  EXPECT_EQ(report, "exit status 5");
}

// Many runners at once, each registering children that end at once, and a
// reaper that never stops: every status reaches its own runner, and every
// orphan is reaped.
TEST_F(ChildrenTest, RunnersAndTheReaperRaceWithoutLosingAStatus) {
  std::atomic<bool> done{false};
  std::atomic<int> orphansReaped{0};
  std::thread reaper([&] {
    while (!done) orphansReaped += ReapOrphans();
  });
  constexpr int kThreads = 4;
  constexpr int kChildren = 60;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> runners;
  for (int t = 0; t < kThreads; ++t) {
    runners.emplace_back([t, &failures] {
      for (int i = 0; i < kChildren; ++i) {
        const int code = (t * kChildren + i) % 200;
        pid_t orphan = -1;
        if (spawnShell("exit 0", &orphan) != 0) failures[t] += "no orphan\n";
        RegisteredChild child;
        if (child.Spawn([code](pid_t* pid) {
              return spawnShell("exit " + std::to_string(code), pid);
            }) != 0) {
          failures[t] += "spawn failed\n";
          continue;
        }
        Result<int> result = child.Wait();
        if (!result || !WIFEXITED(result.value()) ||
            WEXITSTATUS(result.value()) != code) {
          failures[t] +=
              "child " + std::to_string(code) + " gave " +
              (result ? std::to_string(*result) : result.error().text) + "\n";
        }
      }
    });
  }
  for (std::thread& t : runners) t.join();
  done = true;
  reaper.join();
  // The orphans that ended after the reaper's last round.
  while (orphansReaped < kThreads * kChildren) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) break;
    orphansReaped += ReapOrphans();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
  EXPECT_EQ(orphansReaped, kThreads * kChildren);
}

}  // namespace
}  // namespace platform
