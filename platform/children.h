#pragma once

// The process's children and who takes each one's exit status. A child that
// the process runner starts is registered from its start until the runner
// has its status; any other child (an orphan re-parented to the process when
// it is process 1 of a PID namespace) belongs to nobody, and ReapOrphans
// reaps it. One process-wide registry, guarded by one mutex, lets a runner
// and the reaper work at once on different threads: a registered child is
// only ever reaped under that mutex, and when the reaper is the one to reap
// it, the status is kept for the runner rather than dropped.

#include <sys/types.h>

#include <functional>

#include "platform/error.h"
#include "platform/fd.h"
#include "platform/mutex.h"

namespace platform {

/// One child started through Spawn and waited for through Wait. Used by one
/// thread; ReapOrphans on another thread may touch its status, under the
/// registry's mutex. Neither copyable nor movable: the registry refers to it
/// until the child is reaped.
class RegisteredChild {
 public:
  RegisteredChild() = default;
  /// Takes the child out of the registry if it is still there (a child
  /// never waited for is then left to ReapOrphans, or to nobody outside
  /// process 1). Does not wait.
  ~RegisteredChild() EXCLUDES(registryMu_);
  RegisteredChild(const RegisteredChild&) = delete;
  RegisteredChild& operator=(const RegisteredChild&) = delete;

  /// Starts the child through `spawn`, which must start exactly one child and
  /// return 0 with its pid in *pid, or return an errno and start none. The
  /// start and the registration happen under the registry's mutex, so
  /// ReapOrphans cannot reap the child before it is registered, however soon
  /// it ends. Under the same mutex, opens a pidfd for the child (see ExitFd).
  /// Returns 0 or spawn's errno. Call at most once. Registering allocates
  /// nothing (the registry links the children themselves), so neither does
  /// this call when `spawn` is small enough for std::function to hold it in
  /// place (a lambda that captures one pointer).
  int Spawn(const std::function<int(pid_t*)>& spawn) EXCLUDES(registryMu_);

  /// The child's process id; -1 before a successful Spawn.
  pid_t pid() const { return pid_; }

  /// A close-on-exec descriptor that becomes readable once the child has
  /// ended, or -1 when the system offers none (pidfd_open missing, before
  /// Linux 5.3, or refused): then only Wait tells.
  int ExitFd() const { return exitFd_.get(); }

  /// Blocks until the child has ended and returns its wait status. Reaps the
  /// child, unless ReapOrphans has already done so; then returns the status
  /// it kept. Wherever there is a pidfd (ExitFd), the wait goes through it,
  /// so a pid the system has handed on to another process is never waited
  /// for: by waitid(P_PIDFD) where the system offers it (Linux 5.4 and
  /// later), and otherwise by polling the pidfd, then reaping by pid under
  /// the registry's mutex, where the pid is still the child's. The first
  /// refusal of waitid(P_PIDFD) (EINVAL on Linux 5.3, anything a sandbox
  /// answers) is remembered for the rest of the process. Only where there is
  /// no pidfd does the wait go by pid. Retries after EINTR. After a success,
  /// a second call returns the same status. Error "wait: <reason>" only when
  /// something outside the registry took the child (a waitpid elsewhere, or
  /// SIGCHLD ignored), e.g. "wait: no child processes"; the child is then out
  /// of the registry, and Wait must not be called again.
  Result<int> Wait() EXCLUDES(registryMu_);

 private:
  friend int ReapOrphans();

  // The registry: the registered children not reaped yet, a list linked
  // through the children themselves, newest first. A child goes in under
  // registryMu_ when it starts and out under it when it is reaped, so a pid
  // the system hands out again never finds a stale entry. The list is short
  // (the children running at the moment), so the reaper finds a pid by
  // walking it. The mutex and the head are constant-initialised, so that
  // children can be run before main and while the process exits.
  static Mutex registryMu_;
  static RegisteredChild* registryHead_ GUARDED_BY(registryMu_);

  // Links this child into the registry, or takes it out.
  void link() REQUIRES(registryMu_);
  void unlink() REQUIRES(registryMu_);

  // Blocks, outside the mutex, until the child has ended or something has
  // reaped it, without reaping it. Returns 0 or the errno of the wait.
  int awaitEnd() const;

  pid_t pid_ = -1;
  Fd exitFd_;
  // Whether Wait has returned: the registry no longer refers to this child.
  // Only the owning thread reads or writes it.
  bool waited_ = false;
  // Whether the registry refers to this child, and, once it is reaped, its
  // status.
  bool registered_ GUARDED_BY(registryMu_) = false;
  RegisteredChild* prev_ GUARDED_BY(registryMu_) = nullptr;
  RegisteredChild* next_ GUARDED_BY(registryMu_) = nullptr;
  bool ended_ GUARDED_BY(registryMu_) = false;
  int status_ GUARDED_BY(registryMu_) = 0;
};

/// Reaps every child that has ended, without blocking. The status of a
/// registered child is kept for its Wait; that of any other child is
/// dropped. Returns the number of unregistered children reaped. Safe to call
/// from any thread, at any time; meant for process 1, which inherits the
/// orphans of its PID namespace.
int ReapOrphans();

}  // namespace platform
