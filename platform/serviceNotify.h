#pragma once

// The service manager's notification protocol: datagrams of "NAME=value"
// lines ("READY=1", "STATUS=...", "WATCHDOG=1") sent to the socket named in
// NOTIFY_SOCKET, and the watchdog interval it asks for in WATCHDOG_USEC
// (WATCHDOG_PID naming the process that is to keep it). These variables are
// read, never changed: children inherit the whole environment.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/mutex.h"

namespace platform {

/// Where notifications go, or nowhere. Holds no descriptor: each Send opens
/// a socket of its own and closes it before returning. Copyable, the copies
/// sharing the status sent last; Send and SendStatus are safe to call from
/// several threads at once.
class ServiceNotifier {
 public:
  /// A notifier that sends nothing (no service manager).
  ServiceNotifier() = default;

  /// A notifier for the socket `name`: an absolute path, or "@" and an
  /// abstract socket name (the "@" standing for the leading NUL byte). An
  /// error, naming the variable NOTIFY_SOCKET and `name`, for any other name
  /// and for one longer than a socket address holds (107 bytes).
  static Result<ServiceNotifier> ForSocket(std::string_view name);

  /// Whether there is a socket to send to.
  bool enabled() const { return addressLength_ != 0; }

  /// Sends `message` as one datagram, without waiting: a full queue at the
  /// receiver is an error, not a wait. Nothing and no error when not
  /// enabled. The error names the failed call and, for sendto, the socket as
  /// given, with the system's reason (nobody bound there, a full queue, ...).
  std::optional<Error> Send(std::string_view message) const;

  /// Sends "READY=1" as Send does, with "STATUS=<status>" on a line of its
  /// own unless a status has been sent already (a later one stands, so a
  /// READY=1 sent late does not put back an older status). The status sent
  /// counts as sent last, as with SendStatus. Errors: those of Send.
  std::optional<Error> SendReady(std::string_view status) const;

  /// Sends "STATUS=<status>" as Send does, unless `status` is the status this
  /// notifier, or a copy of it, sent last: an unchanged status is not sent
  /// again. A status that could not be sent is sent again next time.
  /// Errors: those of Send.
  std::optional<Error> SendStatus(std::string_view status) const;

 private:
  // The status sent last, shared by the copies of a notifier.
  struct SentStatus {
    Mutex mu;
    std::string text GUARDED_BY(mu);
  };

  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  std::string name_;
  std::shared_ptr<SentStatus> status_;
};

/// The notifier that NOTIFY_SOCKET names; a notifier that sends nothing when
/// the variable is unset or empty. Errors: those of ForSocket.
Result<ServiceNotifier> NotifierFromEnvironment();

/// The watchdog interval the service manager asks of this process, in
/// microseconds: WATCHDOG_USEC, any whole number from 1 to the largest
/// unsigned 64-bit one, when it is set and WATCHDOG_PID is unset or this
/// process's id; nothing when WATCHDOG_USEC is unset or empty, or when
/// WATCHDOG_PID names another process. The service manager takes the
/// process for hung when no "WATCHDOG=1" comes within that interval. An
/// error, naming the variable and its value, when either is not a number of
/// the kind it must be.
Result<std::optional<std::uint64_t>> WatchdogFromEnvironment();

}  // namespace platform
