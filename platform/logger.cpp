#include "platform/logger.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>

#include "platform/localTime.h"

namespace platform {

namespace {

// Writes all of `data`, going on after short writes and interruptions. On
// failure `*written` tells how much of it did get written.
bool writeAll(int fd, std::string_view data, size_t* written) {
  *written = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    *written += static_cast<size_t>(n);
  }
  return true;
}

// Appends `v` in decimal, zero-padded to at least `width` digits.
// How long a line may wait for a stalled standard output or error (a full
// pipe whose reader has stopped reading) before that copy of it is dropped.
constexpr int kStreamWaitMs = 1000;

// Writes `data` to a stream that may stall, in pieces no larger than the
// pipe's atomic size, each after waiting for room. Gives up, returning false,
// when no room comes within kStreamWaitMs: the watchdog must not hang on a
// reader that never reads.
bool writeWithin(int fd, std::string_view data) {
  while (!data.empty()) {
    struct pollfd p {
      fd, POLLOUT, 0
    };
    int ready = ::poll(&p, 1, kStreamWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const size_t chunk = std::min(data.size(), static_cast<size_t>(PIPE_BUF));
    ssize_t n = ::write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void appendPadded(std::string& out, int v, size_t width) {
  std::string digits = std::to_string(v);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(),
                  O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return {nullptr, PathError("open", path, errno)};
  return {std::shared_ptr<LogFile>(new LogFile(Fd(fd), path)), std::nullopt};
}

bool LogFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_.valid()) return false;
  size_t written = 0;
  if (writeAll(fd_.get(), data, &written)) return true;
  // A write that stopped part-way (a full disk) is cut back off, so the file
  // keeps whole lines only and the next line does not carry on a torn one.
  if (written > 0) {
    const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end >= static_cast<off_t>(written)) {
      (void)::ftruncate(fd_.get(), end - static_cast<off_t>(written));
    }
  }
  return false;
}

std::optional<Error> LogFile::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_.valid()) return std::nullopt;
  // close(2) releases the descriptor even when it reports an error, so the
  // object is closed either way.
  int err = fd_.Reset();
  if (err != 0) return PathError("close", path_, err);
  return std::nullopt;
}

void FdOutput::Write(std::string_view line) { writeWithin(fd_, line); }

void FanOutOutput::Write(std::string_view line) {
  writeWithin(fd_, line);
  file_->Write(line);
}

Logger::Logger() : output_(std::make_shared<FdOutput>(STDERR_FILENO)) {}

Logger& Logger::Process() {
  // Never destroyed: job threads may still log while the process exits.
  alignas(Logger) static unsigned char storage[sizeof(Logger)];
  static Logger* logger = new (storage) Logger();
  return *logger;
}

void Logger::SetOutput(std::shared_ptr<LogOutput> output) {
  std::lock_guard<std::mutex> lock(mu_);
  output_ = std::move(output);
}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  prefix_ = std::move(prefix);
}

void Logger::SetHeader(Header header) {
  std::lock_guard<std::mutex> lock(mu_);
  header_ = header;
}

void Logger::Write(const std::source_location& where,
                   std::string_view message) {
  // The time is taken before waiting for the lock, as close to the call as
  // possible.
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm tm = LocalTime(now);

  std::lock_guard<std::mutex> lock(mu_);
  std::string line;
  line.reserve(prefix_.size() + 40 + message.size());
  line += prefix_;
  appendPadded(line, tm.tm_year + 1900, 4);
  line += '/';
  appendPadded(line, tm.tm_mon + 1, 2);
  line += '/';
  appendPadded(line, tm.tm_mday, 2);
  line += ' ';
  appendPadded(line, tm.tm_hour, 2);
  line += ':';
  appendPadded(line, tm.tm_min, 2);
  line += ':';
  appendPadded(line, tm.tm_sec, 2);
  line += ' ';
  if (header_ == Header::kDateTimeLocation) {
    line += baseName(where.file_name());
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
  }
  line += message;
  line += '\n';
  output_->Write(line);
}

}  // namespace platform
