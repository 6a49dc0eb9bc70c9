#pragma once

#include <optional>

#include "platform/error.h"

namespace platform {

// SIGINT and SIGTERM delivered as notifications into the process's signal
// queue, which has room for one. A notification that finds the queue full is
// dropped. Until SubscribeSignals succeeds, both signals keep whatever effect
// they have (by default they end the process).

/// Catches SIGINT and SIGTERM from now on, replacing any inherited
/// disposition, SIG_IGN included, and unblocks both in the calling thread.
/// Later calls only unblock them again. Children started afterwards get both
/// back at their default action on exec. Error: the failed system call and
/// its reason, e.g. "pipe2: too many open files". Call from the thread that
/// will wait.
std::optional<Error> SubscribeSignals();

/// Blocks until a notification is in the queue, takes it out and returns its
/// signal number. Only one thread may wait. Requires SubscribeSignals.
int WaitForSignal();

}  // namespace platform
