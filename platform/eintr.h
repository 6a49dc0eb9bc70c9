#pragma once

// Retrying a system call that a signal interrupted.

#include <cerrno>

namespace platform {

/// Calls `call` again for as long as it fails with EINTR (a negative result
/// with errno EINTR), and returns the first other result, errno as that call
/// left it. For calls that report failure as -1 and errno: read, write,
/// poll, waitpid, flock, sendto, ...
template <typename Call>
auto RetryOnEintr(const Call& call) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace platform
