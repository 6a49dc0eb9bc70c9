#include "platform/children.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/eintr.h"

namespace platform {

namespace {

// Whether waitid(P_PIDFD) works here: true until the system first refuses it
// (Linux 5.3 has pidfd_open but not this waitid; a sandbox's policy may
// refuse it with any error). A kernel does not learn it later, and a seccomp
// filter cannot be taken back, so the answer holds for the process's life.
std::atomic<bool> pidfdWaitWorks{true};

}  // namespace

constinit Mutex RegisteredChild::registryMu_;
constinit RegisteredChild* RegisteredChild::registryHead_ = nullptr;

void RegisteredChild::link() {
  prev_ = nullptr;
  next_ = registryHead_;
  if (next_ != nullptr) next_->prev_ = this;
  registryHead_ = this;
  registered_ = true;
}

void RegisteredChild::unlink() {
  if (!registered_) return;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    registryHead_ = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  registered_ = false;
}

RegisteredChild::~RegisteredChild() {
  // Wait has taken the child out of the registry (or the reaper has, before
  // it) whenever it returned, so only a child never waited for is looked up.
  if (waited_) return;
  MutexLock lock(registryMu_);
  unlink();
}

int RegisteredChild::Spawn(const std::function<int(pid_t*)>& spawn) {
  MutexLock lock(registryMu_);
  pid_t pid = -1;
  if (int err = spawn(&pid); err != 0) return err;
  pid_ = pid;
  link();
  // Opened before the mutex is released: the reaper could otherwise reap the
  // child first, and the pid might name another process by then.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) exitFd_ = Fd(static_cast<int>(fd));
  return 0;
}

int RegisteredChild::awaitEnd() const {
  siginfo_t info;  // filled by the waits, never read
  if (exitFd_.valid()) {
    const auto fd = static_cast<id_t>(exitFd_.get());
    if (pidfdWaitWorks.load(std::memory_order_relaxed)) {
      if (RetryOnEintr([&] {
            return ::waitid(P_PIDFD, fd, &info, WEXITED | WNOWAIT);
          }) == 0) {
        return 0;
      }
      if (errno == ECHILD) return ECHILD;
      pidfdWaitWorks.store(false, std::memory_order_relaxed);
    }
    // The pidfd still becomes readable once the child has ended (or been
    // reaped), and it never stands for another process: as safe as the wait
    // through it.
    pollfd ended{exitFd_.get(), POLLIN, 0};
    if (RetryOnEintr([&] { return ::poll(&ended, 1, -1); }) == 1) return 0;
    // Polling refused as well: by pid, as where there is no pidfd.
  }
  return RetryOnEintr([&] {
           return ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                           WEXITED | WNOWAIT);
         }) == 0
             ? 0
             : errno;
}

Result<int> RegisteredChild::Wait() {
  if (waited_) {
    // A second call, after a success: the status is kept.
    MutexLock lock(registryMu_);
    return status_;
  }
  for (;;) {
    // Waits for the end without reaping, outside the mutex, so that the
    // reaper and other runners go on meanwhile. If the reaper takes the child
    // first, or has taken it already, this comes back (ECHILD, or a readable
    // pidfd) and the status is in the registry.
    const int waitErr = awaitEnd();

    MutexLock lock(registryMu_);
    if (ended_) {
      waited_ = true;
      return status_;
    }
    int err = waitErr;
    if (err == 0) {
      // Under the mutex, with the child still registered, nothing has reaped
      // it: its pid is still its own.
      int status = 0;
      const pid_t got =
          RetryOnEintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
      if (got == pid_) {
        ended_ = true;
        status_ = status;
        unlink();
        waited_ = true;
        return status_;
      }
      // The wait saw it end, so it is there to reap; try again all the same.
      if (got == 0) continue;
      err = errno;
    }
    unlink();
    waited_ = true;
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
    RegisteredChild* child = RegisteredChild::registryHead_;
    while (child != nullptr && child->pid_ != pid) child = child->next_;
    if (child == nullptr) {
      ++orphans;
      continue;
    }
    child->ended_ = true;
    child->status_ = status;
    child->unlink();
  }
}

}  // namespace platform
