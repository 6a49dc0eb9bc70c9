/*
 * Forks, runs the callback in the child and carries its string back over a pipe. The parent drains
 * that pipe until end of file or a 60 second deadline, then reaps the child and judges its exit
 * status.
 */
#include "support/childReport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tandrel_test {

std::string ReportFromChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = body();
    ssize_t ignored = ::write(fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  // One deadline covers the whole loop, so a child that keeps trickling output cannot extend its
  // time.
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
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file: the child's exit closed the last write end, the parent having closed
    // its own copy before the loop.
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return "timed out after: " + report;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended abnormally: " + report;
  }
  return report;
}

}  // namespace tandrel_test
