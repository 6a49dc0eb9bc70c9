// notifySink: the service manager's end of the notification socket, for
// footprint.sh --notify.
//
//   notifySink SOCKET_PATH
//
// Binds a Unix datagram socket at SOCKET_PATH (removing whatever is there
// first), then reads datagrams until SIGINT or SIGTERM, as a service manager
// drains NOTIFY_SOCKET. Each datagram becomes one line on standard output:
// the time it arrived (seconds on the monotonic clock, as footprint.sh reads
// /proc/uptime) and its text, its line feeds shown as spaces. Ends with status
// 0 after a signal, 1 when the socket cannot be made.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStop(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "notifySink: socket path too long: %s\n", argv[1]);
    return 1;
  }
  std::strcpy(addr.sun_path, argv[1]);

  // No SA_RESTART: the signal has to end the blocking recv.
  struct sigaction sa {};
  sa.sa_handler = onStop;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("notifySink: socket");
    return 1;
  }
  ::unlink(argv[1]);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("notifySink: bind");
    return 1;
  }
  // A service manager's socket takes datagrams from any user.
  ::chmod(argv[1], 0666);

  char buf[4096];
  while (!stopRequested) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("notifySink: recv");
      break;
    }
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    std::string text(buf, static_cast<size_t>(n));
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    std::printf("%lld.%03ld %s\n", static_cast<long long>(ts.tv_sec),
                ts.tv_nsec / 1000000, text.c_str());
    std::fflush(stdout);
  }
  ::close(fd);
  ::unlink(argv[1]);
  return 0;
}
