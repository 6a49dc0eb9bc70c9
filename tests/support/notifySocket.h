#pragma once

// A stand-in for a service manager's notification socket: a datagram socket
// the test binds, which receives what the daemon sends and who sent it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace tandrel_test {

/// One bound datagram socket, receiving with the sender's credentials
/// (SO_PASSCRED), as the service manager does. Not thread-safe.
class NotifySocket {
 public:
  /// Binds at `name` as NOTIFY_SOCKET would give it (a path, or "@" and an
  /// abstract name), or, when `name` is empty, at an abstract name of its
  /// own. Throws when it cannot.
  explicit NotifySocket(const std::string& name = "");
  /// Closes the socket and removes the path it bound, if any.
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  /// The value for NOTIFY_SOCKET: the path, or "@" and the abstract name.
  const std::string& Name() const { return name_; }

  struct Datagram {
    std::string text;
    pid_t sender = -1;                         // as the kernel reports it
    std::chrono::steady_clock::time_point at;  // when it was taken
  };
  /// The next datagram, waiting up to `limit` for one; nothing when none
  /// came.
  std::optional<Datagram> Next(std::chrono::milliseconds limit);

  /// Sends datagrams of its own to the socket until its queue is full, so
  /// that the next sender finds no room. Returns how many it took.
  int Fill();
  /// Takes every datagram waiting, without waiting for more.
  void Drain();

 private:
  int fd_ = -1;
  std::string name_;
  std::string path_;  // empty for an abstract name
};

}  // namespace tandrel_test
