#include "platform/startupState.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform {

namespace {

// sigset_t as the C library lays it out: bit sig-1 of an array of words.
// sigaddset refuses the library's internal signals (32 and 33 in glibc), so
// the sets here are filled bit by bit.
constexpr int kWordBits = sizeof(unsigned long) * CHAR_BIT;

void addSignal(sigset_t& set, int sig) {
  set.__val[(sig - 1) / kWordBits] |= 1UL << ((sig - 1) % kWordBits);
}

// The kernel's own struct sigaction, whose handler comes first on x86-64,
// arm64 and the other architectures that share the generic layout. Only the
// handler is read.
#if defined(__mips__)
#error "the kernel's struct sigaction starts with its flags on MIPS"
#endif
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask[1];
};

// Whether `sig` is ignored now. glibc's sigaction refuses to say for its
// internal signals, whose disposition its posix_spawn changes in the child
// unless told otherwise, so the kernel is asked directly.
bool ignoredNow(int sig) {
  KernelSigaction current{};
  if (::syscall(SYS_rt_sigaction, sig, nullptr, &current,
                sizeof current.mask) != 0) {
    return false;
  }
  return current.handler == SIG_IGN;
}

struct InheritedSignals {
  sigset_t mask;
  sigset_t childDefaults{};

  InheritedSignals() {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < _NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;  // cannot be changed
      if (!ignoredNow(sig) || sig == SIGINT || sig == SIGTERM ||
          sig == SIGCHLD) {
        addSignal(childDefaults, sig);
      }
    }
  }
};

// Captured on first use; InitProcessSignals makes that first use happen
// before any disposition is changed.
const InheritedSignals& inheritedSignals() {
  static const InheritedSignals state;
  return state;
}

void setDisposition(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

}  // namespace

void InitProcessSignals() {
  inheritedSignals();
  setDisposition(SIGPIPE, SIG_IGN);
  setDisposition(SIGCHLD, SIG_DFL);
}

const sigset_t& StartupSignalMask() { return inheritedSignals().mask; }

const sigset_t& ChildDefaultSignals() {
  return inheritedSignals().childDefaults;
}

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is this one. Not
    // close-on-exec: these are the standard streams.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace platform
