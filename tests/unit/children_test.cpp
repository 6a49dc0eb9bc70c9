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

// What the kernel offers for waiting on one child: waitid(P_PIDFD) since
// Linux 5.4; pidfd_open alone in 5.3, where that waitid answers EINVAL (a
// sandbox may answer ENOSYS); neither before. Filters stand for the older
// kernels. Wait gets each child's status all the same, and leaves no zombie.
// Once the reaper has taken a child, the system may hand its pid to another
// process, so wherever there is a pidfd, Wait never blocks waiting by pid
// (which could then be someone else's): the filter refuses every wait by pid
// that would block (a waitid for anything but a pidfd, a waitpid without
// WNOHANG) in those cases.
TEST_F(ChildrenTest, WaitGetsTheStatusWhateverTheKernelOffers) {
  if (tandrel_test::UnderEmulation()) {
    GTEST_SKIP() << tandrel_test::kEmulatedSeccomp;
  }
  using tandrel_test::SyscallFailure;
  using When = SyscallFailure::When;
  const SyscallFailure waitidByPid{.nr = __NR_waitid,
                                   .err = EPERM,
                                   .when = When::kArgDiffers,
                                   .arg = 0,
                                   .value = P_PIDFD};
  const SyscallFailure blockingWaitpid{.nr = __NR_wait4,
                                       .err = EPERM,
                                       .when = When::kArgLacksBits,
                                       .arg = 2,
                                       .value = WNOHANG};
  auto pidfdWaitRefused = [](int err) {
    return SyscallFailure{.nr = __NR_waitid,
                          .err = err,
                          .when = When::kArgEquals,
                          .arg = 0,
                          .value = P_PIDFD};
  };
  const struct {
    const char* name;
    std::vector<SyscallFailure> failures;
  } cases[] = {
      {"waitid(P_PIDFD)", {waitidByPid, blockingWaitpid}},
      {"pidfd_open without waitid(P_PIDFD): EINVAL",
       {pidfdWaitRefused(EINVAL), waitidByPid, blockingWaitpid}},
      {"pidfd_open without waitid(P_PIDFD): ENOSYS",
       {pidfdWaitRefused(ENOSYS), waitidByPid, blockingWaitpid}},
      {"no pidfd_open", {{.nr = __NR_pidfd_open, .err = ENOSYS}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = tandrel_test::ReportFromChild([&] {
      if (std::string failed = tandrel_test::FailSystemCalls(c.failures);
          !failed.empty()) {
        return failed;
      }
      // Two children one after the other: the first finds out what the
      // kernel offers, the second goes the same way.
      std::string seen;
      for (int code : {5, 6}) {
        RegisteredChild child;
        if (child.Spawn([code](pid_t* pid) {
              return spawnShell("sleep 0.1; exit " + std::to_string(code), pid);
            }) != 0) {
          return seen + "spawn failed";
        }
        Result<int> result = child.Wait();
        seen += result ? "exit status " + std::to_string(WEXITSTATUS(*result))
                       : result.error().text;
        seen += "; ";
      }
      errno = 0;
      const bool childLeft = ::waitpid(-1, nullptr, WNOHANG) != -1;
      return seen + (childLeft || errno != ECHILD ? "a child is left"
                                                  : "no child left");
    });
    EXPECT_EQ(report, "exit status 5; exit status 6; no child left");
  }
}

// Many runners at once, each registering children that end at once, and a
// reaper that never stops. Returns what went wrong: a status that did not
// reach its own runner, an orphan left unreaped; "" when nothing did.
std::string raceRunnersAndTheReaper() {
  std::atomic<bool> done{false};
  std::atomic<int> orphansReaped{0};
  // The reaper yields between rounds: on a loaded machine a reaper that
  // never yields can keep a runner, whose child it must leave alone, from
  // the processor for as long as the runner's own wait allows.
  std::thread reaper([&] {
    while (!done) {
      orphansReaped += ReapOrphans();
      std::this_thread::yield();
    }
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
  std::string report;
  for (const std::string& f : failures) report += f;
  if (orphansReaped != kThreads * kChildren) {
    report += std::to_string(orphansReaped) + " orphans reaped of " +
              std::to_string(kThreads * kChildren) + "\n";
  }
  return report;
}

TEST_F(ChildrenTest, RunnersAndTheReaperRaceWithoutLosingAStatus) {
  EXPECT_EQ(raceRunnersAndTheReaper(), "");
}

// The same where the kernel has pidfd_open but refuses waitid(P_PIDFD), and
// Wait polls the pidfd instead.
TEST_F(ChildrenTest, RunnersAndTheReaperRaceWithoutThePidfdWait) {
  if (tandrel_test::UnderEmulation()) {
    GTEST_SKIP() << tandrel_test::kEmulatedSeccomp;
  }
  using When = tandrel_test::SyscallFailure::When;
  EXPECT_EQ(tandrel_test::ReportFromChild([] {
              const std::string failed =
                  tandrel_test::FailSystemCalls({{.nr = __NR_waitid,
                                                  .err = EINVAL,
                                                  .when = When::kArgEquals,
                                                  .arg = 0,
                                                  .value = P_PIDFD}});
              return failed.empty() ? raceRunnersAndTheReaper() : failed;
            }),
            "");
}

}  // namespace
}  // namespace platform
