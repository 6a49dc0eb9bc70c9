#pragma once

// An exclusive lock on a directory, held by an open descriptor of the
// directory itself: it takes no file name of its own, and the kernel drops it
// when the descriptor is closed, the process's end included, so a process
// that crashes leaves no stale lock behind.

#include <string>

#include "platform/error.h"
#include "platform/fd.h"

namespace platform {

/// Opens the directory `dir` read-only and close-on-exec and takes an
/// exclusive flock on it without waiting. The lock lasts as long as the
/// returned descriptor stays open; keep it for as long as the lock is meant
/// to hold. It binds every other open of the directory, in this process or
/// another, that asks for a lock the same way. Errors carry the system's
/// errno in Error::errnum: EWOULDBLOCK when another open of the directory
/// holds the lock; any other number when the directory cannot be opened or
/// its file system offers no such lock (ENOLCK, or EBADF on NFS, which locks
/// only descriptors opened for writing).
Result<Fd> LockDirectory(const std::string& dir);

}  // namespace platform
