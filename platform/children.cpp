#include "platform/children.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_map>

#include "platform/eintr.h"
#include "platform/noDestructor.h"

namespace platform {

constinit Mutex RegisteredChild::registryMu_;

std::unordered_map<pid_t, RegisteredChild*>& RegisteredChild::registry() {
  static NoDestructor<std::unordered_map<pid_t, RegisteredChild*>> children;
  return *children;
}

RegisteredChild::~RegisteredChild() {
  MutexLock lock(registryMu_);
  if (registered_) registry().erase(pid_);
}

int RegisteredChild::Spawn(const std::function<int(pid_t*)>& spawn) {
  MutexLock lock(registryMu_);
  pid_t pid = -1;
  if (int err = spawn(&pid); err != 0) return err;
  pid_ = pid;
  registry()[pid] = this;
  registered_ = true;
  // Opened before the mutex is released: the reaper could otherwise reap the
  // child first, and the pid might name another process by then.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) exitFd_ = Fd(static_cast<int>(fd));
  return 0;
}

Result<int> RegisteredChild::Wait() {
  for (;;) {
    {
      MutexLock lock(registryMu_);
      if (ended_) return status_;
    }
    // Waits for the end without reaping, outside the mutex, so that the
    // reaper and other runners go on meanwhile. If the reaper takes the child
    // first, this returns ECHILD and the status is in the registry. Through
    // the pidfd, never by pid: once the reaper has taken the child, the
    // system may give its pid to another process, and a wait by pid would
    // wait for that one. Only where the system gave no pidfd is the pid used.
    siginfo_t info{};
    const int waited = RetryOnEintr([&] {
      return exitFd_.valid()
                 ? ::waitid(P_PIDFD, static_cast<id_t>(exitFd_.get()), &info,
                            WEXITED | WNOWAIT)
                 : ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                            WEXITED | WNOWAIT);
    });
    const int waitErr = waited != 0 ? errno : 0;

    MutexLock lock(registryMu_);
    if (ended_) return status_;
    int err = waitErr;
    if (err == 0) {
      int status = 0;
      const pid_t got =
          RetryOnEintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
      if (got == pid_) {
        ended_ = true;
        status_ = status;
        registry().erase(pid_);
        registered_ = false;
        return status_;
      }
      // waitid saw it end, so it is there to reap; try again all the same.
      if (got == 0) continue;
      err = errno;
    }
    registry().erase(pid_);
    registered_ = false;
    return CallError("wait", err);
  }
}

int ReapOrphans() {
  MutexLock lock(RegisteredChild::registryMu_);
  int orphans = 0;
  for (;;) {
    int status = 0;
    const pid_t pid =
        RetryOnEintr([&] { return ::waitpid(-1, &status, WNOHANG); });
    if (pid <= 0) return orphans;  // none ended yet, or no child at all
    auto it = RegisteredChild::registry().find(pid);
    if (it == RegisteredChild::registry().end()) {
      ++orphans;
      continue;
    }
    RegisteredChild* child = it->second;
    child->ended_ = true;
    child->status_ = status;
    child->registered_ = false;
    RegisteredChild::registry().erase(it);
  }
}

}  // namespace platform
