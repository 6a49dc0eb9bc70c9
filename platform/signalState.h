#pragma once

#include <signal.h>

namespace platform {

/// Records the signal mask and the SIGPIPE disposition the process was started
/// with, then ignores SIGPIPE, so that a vanished reader of standard output
/// costs a log line instead of the process. Call once, first thing in main,
/// before any thread exists.
void InitProcessSignals();

/// The signal mask the process was started with (the calling thread's mask
/// at the first call, when InitProcessSignals was never called). Children
/// start with it.
const sigset_t& StartupSignalMask();

/// Whether SIGPIPE was already ignored when the process started. Children get
/// SIGPIPE back at its default action unless it was.
bool SigpipeIgnoredAtStartup();

}  // namespace platform
