#include "platform/serviceNotify.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/eintr.h"
#include "platform/fd.h"

namespace platform {

namespace {

constexpr size_t kPathRoom = sizeof(sockaddr_un{}.sun_path);

Error settingError(std::string_view variable, std::string_view value,
                   std::string_view reason) {
  std::string text(variable);
  text += " \"";
  text += value;
  text += "\": ";
  text += reason;
  return Error{std::move(text)};
}

// `text` read as a whole decimal number of at most `max`, without sign or
// blanks; nothing for anything else.
std::optional<std::uint64_t> wholeNumber(std::string_view text,
                                         std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<ServiceNotifier> ServiceNotifier::ForSocket(std::string_view name) {
  ServiceNotifier notifier;
  const bool abstract = name.size() > 1 && name.front() == '@';
  if (!abstract && (name.empty() || name.front() != '/')) {
    return settingError("NOTIFY_SOCKET", name,
                        "not an absolute path or an abstract name");
  }
  // A path needs room for its closing NUL; an abstract name is counted by
  // the address's length instead, its "@" becoming the leading NUL.
  if (name.size() + (abstract ? 0 : 1) > kPathRoom) {
    return settingError("NOTIFY_SOCKET", name, "longer than 107 bytes");
  }
  notifier.address_.sun_family = AF_UNIX;
  std::memcpy(notifier.address_.sun_path, name.data(), name.size());
  if (abstract) notifier.address_.sun_path[0] = '\0';
  notifier.addressLength_ = static_cast<socklen_t>(
      offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  notifier.name_ = std::string(name);
  notifier.status_ = std::make_shared<SentStatus>();
  return notifier;
}

std::optional<Error> ServiceNotifier::Send(std::string_view message) const {
  if (!enabled()) return std::nullopt;
  // A socket of its own for each message, closed at once: the process keeps
  // no descriptor for a service manager it talks to every 90 seconds at
  // most.
  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return CallError("socket", errno);
  const ssize_t sent = RetryOnEintr([&] {
    return ::sendto(socket.get(), message.data(), message.size(),
                    MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address_),
                    addressLength_);
  });
  if (sent < 0) return PathError("sendto", name_, errno);
  return std::nullopt;
}

std::optional<Error> ServiceNotifier::SendStatus(
    std::string_view status) const {
  if (!enabled()) return std::nullopt;
  MutexLock lock(status_->mu);
  if (status == status_->text) return std::nullopt;
  std::string message = "STATUS=";
  message += status;
  if (auto err = Send(message)) return err;
  status_->text = std::string(status);
  return std::nullopt;
}

std::optional<Error> ServiceNotifier::SendReady(std::string_view status) const {
  if (!enabled()) return std::nullopt;
  MutexLock lock(status_->mu);
  const bool withStatus = status_->text.empty();
  std::string message = "READY=1";
  if (withStatus) {
    message += "\nSTATUS=";
    message += status;
  }
  if (auto err = Send(message)) return err;
  if (withStatus) status_->text = std::string(status);
  return std::nullopt;
}

Result<ServiceNotifier> NotifierFromEnvironment() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return ServiceNotifier();
  return ServiceNotifier::ForSocket(name);
}

Result<std::optional<std::uint64_t>> WatchdogFromEnvironment() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr || *usec == '\0') return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID");
      pid != nullptr && *pid != '\0') {
    const auto number = wholeNumber(pid, std::numeric_limits<pid_t>::max());
    if (!number || *number == 0) {
      return settingError("WATCHDOG_PID", pid, "not a process id");
    }
    // The interval is meant for another process.
    if (static_cast<pid_t>(*number) != ::getpid()) return std::nullopt;
  }
  // Any value the service manager can send: it counts in unsigned 64 bits.
  const auto micros =
      wholeNumber(usec, std::numeric_limits<std::uint64_t>::max());
  if (!micros || *micros == 0) {
    return settingError("WATCHDOG_USEC", usec,
                        "not a positive number of microseconds");
  }
  return *micros;
}

}  // namespace platform
