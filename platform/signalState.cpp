#include "platform/signalState.h"

#include <pthread.h>

namespace platform {

namespace {

struct StartupState {
  sigset_t mask;
  bool sigpipeIgnored = false;

  StartupState() {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    struct sigaction old {};
    sigaction(SIGPIPE, nullptr, &old);
    sigpipeIgnored = old.sa_handler == SIG_IGN;
  }
};

// Captured on first use; InitProcessSignals makes that first use happen
// before SIGPIPE is changed.
const StartupState& startupState() {
  static const StartupState state;
  return state;
}

}  // namespace

void InitProcessSignals() {
  startupState();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

const sigset_t& StartupSignalMask() { return startupState().mask; }

bool SigpipeIgnoredAtStartup() { return startupState().sigpipeIgnored; }

}  // namespace platform
