#include "platform/signalQueue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/eintr.h"

namespace platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The handler's whole world: a flag that marks the one slot as taken and the
// pipe that carries the notification. A pipe cannot be made smaller than a
// page, so the flag is what keeps the queue at one slot.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> slotTaken{false};
std::atomic<int> writeFd{-1};
int readFd = -1;

void onSignal(int sig) {
  const int savedErrno = errno;
  if (!slotTaken.exchange(true)) {
    const unsigned char note = static_cast<unsigned char>(sig);
    if (::write(writeFd.load(), &note, 1) != 1) slotTaken.store(false);
  }
  errno = savedErrno;
}

}  // namespace

std::optional<Error> SubscribeSignals() {
  if (writeFd.load() < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return CallError("pipe2", errno);
    // Only the handler's end must never block; WaitForSignal blocks on the
    // other.
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return CallError("fcntl", err);
    }
    readFd = fds[0];
    writeFd.store(fds[1]);

    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) {
      if (::sigaction(sig, &action, nullptr) != 0) {
        return CallError("sigaction", errno);
      }
    }
  }
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  if (int err = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr); err != 0) {
    return CallError("pthread_sigmask", err);
  }
  return std::nullopt;
}

int WaitForSignal() {
  for (;;) {
    unsigned char note = 0;
    const ssize_t n = RetryOnEintr([&] { return ::read(readFd, &note, 1); });
    if (n == 1) {
      // The slot is free again only once its notification is out of the pipe.
      slotTaken.store(false);
      return note;
    }
    // The write end never closes, so anything else means there is no pipe
    // (no subscription) and no notification can ever come.
    ::pause();
  }
}

}  // namespace platform
