/*
 * Opens a directory and takes an flock on that same descriptor, so the descriptor it hands back is
 * itself the hold on the lock.
 */
#include "platform/dirLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/eintr.h"

namespace platform {

Result<Fd> LockDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", dir, errno);
  if (RetryOnEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0)
    return PathError("flock", dir, errno);
  return fd;
}

}  // namespace platform
