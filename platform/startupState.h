#pragma once

// What the process inherited when it started, and what it fixes about that
// before anything else runs: the signal mask and dispositions, recorded for
// its children and then set as the process needs them, and the standard
// descriptors, of which none may stay closed.

#include <signal.h>

namespace platform {

/// Records the signal mask and the disposition of every signal 1.._NSIG-1
/// the process was started with, the C library's internal signals included,
/// then ignores SIGPIPE, so that a vanished reader of standard output costs
/// a log line instead of the process, and puts SIGCHLD at its default
/// action whatever was inherited, so that the process's own waits for its
/// children always work (with SIGCHLD ignored the kernel would reap them
/// first). Call once, first thing in main, before any thread exists: the
/// state is recorded at the first call only.
void InitProcessSignals();

/// The signal mask the process was started with (the calling thread's mask
/// at the first call, when InitProcessSignals was never called). Children
/// start with it.
const sigset_t& StartupSignalMask();

/// The signals a child must be given back at their default action: every
/// signal that was not ignored when the process started, and SIGINT, SIGTERM
/// and SIGCHLD whatever they were, since the process takes those over (the
/// first two are caught, SIGCHLD is put at its default action). Every other
/// signal, ignored at start-up, stays ignored in the child. The set may hold
/// the C library's internal signals, which sigaddset and sigismember refuse;
/// it is meant for posix_spawnattr_setsigdefault, which takes it as it is.
const sigset_t& ChildDefaultSignals();

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// no file opened later takes their place and receives what was meant for a
/// standard stream. Call first thing in main.
void ReserveStandardDescriptors();

}  // namespace platform
