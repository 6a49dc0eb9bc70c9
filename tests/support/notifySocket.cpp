#include "support/notifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace tandrel_test {

namespace {

// The address for `name` as NOTIFY_SOCKET gives it, and its length.
socklen_t addressOf(const std::string& name, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const bool abstract = name.front() == '@';
  if (abstract) address.sun_path[0] = '\0';
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                (abstract ? 0 : 1));
}

}  // namespace

NotifySocket::NotifySocket(const std::string& name) : name_(name) {
  static std::atomic<int> counter{0};
  if (name_.empty()) {
    name_ = "@tandrel-test-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter++);
  }
  if (name_.front() != '@') path_ = name_;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  sockaddr_un address;
  const socklen_t length = addressOf(name_, address);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("bind " + name_ + ": " + reason);
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<NotifySocket::Datagram> NotifySocket::Next(
    std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return std::nullopt;

  char text[4096];
  iovec iov{text, sizeof text};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  Datagram datagram;
  datagram.text.assign(text, static_cast<size_t>(n));
  datagram.at = std::chrono::steady_clock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      datagram.sender = credentials.pid;
    }
  }
  return datagram;
}

int NotifySocket::Fill() {
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  const socklen_t length = addressOf(name_, address);
  int sent = 0;
  while (::sendto(sender, "filler", 6, MSG_DONTWAIT,
                  reinterpret_cast<sockaddr*>(&address), length) == 6) {
    ++sent;
  }
  ::close(sender);
  return sent;
}

void NotifySocket::Drain() {
  while (Next(std::chrono::milliseconds(0))) {
  }
}

}  // namespace tandrel_test
