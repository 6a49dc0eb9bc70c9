// The signal queue changes process-wide state, so every case runs in a child
// process of its own and reports what it saw through a pipe.

#include "platform/signalQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace {

using platform::SubscribeSignals;
using platform::WaitForSignal;

// Runs `body` in a forked child and returns what it reported. A child that
// has not finished after a minute is killed, and the report says so.
std::string reportFromChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = body();
    ssize_t ignored = ::write(fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, left.count() > 0 ? left.count() : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return "timed out after: " + report;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child died after: " + report;
  }
  return report;
}

std::string subscribe() {
  auto err = SubscribeSignals();
  return err ? "subscribe: " + err->text : "";
}

TEST(SignalQueue, HoldsOneNotificationAndDropsTheRest) {
  EXPECT_EQ(reportFromChild([] {
              if (auto failed = subscribe(); !failed.empty()) return failed;
              ::raise(SIGTERM);
              ::raise(SIGINT);  // finds the slot taken: dropped
              const int first = WaitForSignal();
              ::raise(SIGTERM);  // the slot is free again
              const int second = WaitForSignal();
              return std::to_string(first) + " " + std::to_string(second);
            }),
            "15 15");
}

TEST(SignalQueue, WaitBlocksUntilASignalArrives) {
  EXPECT_EQ(reportFromChild([] {
              if (auto failed = subscribe(); !failed.empty()) return failed;
              std::atomic<bool> sent{false};
              std::thread sender([&] {
                sent = true;
                ::kill(::getpid(), SIGINT);
              });
              const int sig = WaitForSignal();
              const bool wasSent = sent;
              sender.join();
              return std::to_string(sig) + (wasSent ? " after send" : " early");
            }),
            "2 after send");
}

TEST(SignalQueue, ReplacesAnInheritedIgnore) {
  EXPECT_EQ(reportFromChild([] {
              ::signal(SIGINT, SIG_IGN);
              if (auto failed = subscribe(); !failed.empty()) return failed;
              ::raise(SIGINT);
              return std::to_string(WaitForSignal());
            }),
            "2");
}

TEST(SignalQueue, UnblocksBothSignalsInTheWaitingThread) {
  EXPECT_EQ(reportFromChild([] {
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, SIGINT);
              sigaddset(&set, SIGTERM);
              ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
              if (auto failed = subscribe(); !failed.empty()) return failed;
              ::raise(SIGTERM);
              const int first = WaitForSignal();
              ::raise(SIGINT);
              return std::to_string(first) + " " +
                     std::to_string(WaitForSignal());
            }),
            "15 2");
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::stoi(e->d_name));
  }
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

// The queue's pipe must not leak into the children that job threads start.
TEST(SignalQueue, PipeIsCloseOnExecAndTheHandlersEndNeverBlocks) {
  EXPECT_EQ(reportFromChild([] {
              const std::set<int> before = openDescriptors();
              if (auto failed = subscribe(); !failed.empty()) return failed;
              std::string report;
              for (int fd : openDescriptors()) {
                if (before.count(fd)) continue;
                const bool cloexec = ::fcntl(fd, F_GETFD) & FD_CLOEXEC;
                const int flags = ::fcntl(fd, F_GETFL);
                report += (flags & O_ACCMODE) == O_WRONLY ? "write" : "read";
                report += cloexec ? " cloexec" : " inherited";
                report += (flags & O_NONBLOCK) ? " nonblocking; " : "; ";
              }
              return report;
            }),
            "read cloexec; write cloexec nonblocking; ");
}

}  // namespace
