#include "platform/logger.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/eintr.h"
#include "platform/journalStream.h"
#include "platform/localTime.h"
#include "platform/noDestructor.h"

namespace platform {

namespace {

// The pieces of a line still to be written, handed to writev(2) a few at a
// time and advanced past what each call took.
class PendingParts {
 public:
  explicit PendingParts(std::span<const std::string_view> parts)
      : parts_(parts) {
    Advance(0);
  }

  bool empty() const { return index_ == parts_.size(); }

  // Fills `iov` with the next pieces, at most `maxBytes` in all; the value is
  // the number of entries filled (at least one unless empty).
  int Fill(std::span<iovec> iov, size_t maxBytes) const {
    size_t n = 0;
    for (size_t i = index_; i < parts_.size() && n < iov.size() && maxBytes > 0;
         ++i) {
      const std::string_view rest =
          parts_[i].substr(i == index_ ? offset_ : 0, maxBytes);
      if (rest.empty()) continue;
      iov[n].iov_base = const_cast<char*>(rest.data());
      iov[n].iov_len = rest.size();
      ++n;
      maxBytes -= rest.size();
    }
    return static_cast<int>(n);
  }

  // Moves past `n` bytes written, and past any empty pieces after them.
  void Advance(size_t n) {
    while (index_ < parts_.size()) {
      const size_t left = parts_[index_].size() - offset_;
      if (n < left) {
        offset_ += n;
        return;
      }
      n -= left;
      ++index_;
      offset_ = 0;
    }
  }

 private:
  std::span<const std::string_view> parts_;
  size_t index_ = 0;   // the piece being written
  size_t offset_ = 0;  // how much of it is written
};

// How many pieces one writev(2) call is given.
constexpr size_t kIovBatch = 16;

// Puts all of `parts` into `iov` for one writev(2) call, leaving out empty
// pieces, when they are few enough for it and together at most `maxBytes`:
// the number of entries filled, and their bytes in `*total`; -1 when they do
// not fit. A line is a few pieces, so it nearly always fits, and its write
// needs none of PendingParts' bookkeeping unless it comes out short.
int fillWhole(std::span<const std::string_view> parts, std::span<iovec> iov,
              size_t maxBytes, size_t* total) {
  if (parts.size() > iov.size()) return -1;
  size_t n = 0;
  *total = 0;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    iov[n].iov_base = const_cast<char*>(part.data());
    iov[n].iov_len = part.size();
    ++n;
    *total += part.size();
  }
  return *total <= maxBytes ? static_cast<int>(n) : -1;
}

// Writes all of `parts`, going on after short writes and interruptions. On
// failure `*written` tells how much of it did get written.
bool writeAll(int fd, std::span<const std::string_view> parts,
              size_t* written) {
  *written = 0;
  std::array<iovec, kIovBatch> iov;
  size_t total = 0;
  if (const int count = fillWhole(parts, iov, SIZE_MAX, &total); count >= 0) {
    if (total == 0) return true;
    const ssize_t n =
        RetryOnEintr([&] { return ::writev(fd, iov.data(), count); });
    if (n < 0) return false;
    *written = static_cast<size_t>(n);
    if (*written == total) return true;
  }
  // What is left after a short write, or a text of more pieces than one
  // call takes.
  PendingParts pending(parts);
  pending.Advance(*written);
  while (!pending.empty()) {
    const int count = pending.Fill(iov, SIZE_MAX);
    const ssize_t n =
        RetryOnEintr([&] { return ::writev(fd, iov.data(), count); });
    if (n < 0) return false;
    pending.Advance(static_cast<size_t>(n));
    *written += static_cast<size_t>(n);
  }
  return true;
}

// How long a line may wait for a stalled standard output or error (a full
// pipe whose reader has stopped reading) before that copy of it is dropped.
constexpr int kStreamWaitMs = 1000;

// Waits up to kStreamWaitMs for room to write in `fd`; false when none comes
// (or the wait fails).
bool waitForRoom(int fd) {
  struct pollfd p {
    fd, POLLOUT, 0
  };
  return RetryOnEintr([&] { return ::poll(&p, 1, kStreamWaitMs); }) > 0;
}

// Writes `parts` to a stream that may stall, in pieces no larger than the
// pipe's atomic size, each after waiting for room. Gives up, returning false,
// when no room comes within kStreamWaitMs: the watchdog must not hang on a
// reader that never reads.
bool writeWithin(int fd, std::span<const std::string_view> parts) {
  std::array<iovec, kIovBatch> iov;
  size_t total = 0;
  size_t done = 0;  // written by the first call
  if (const int count = fillWhole(parts, iov, PIPE_BUF, &total); count >= 0) {
    if (total == 0) return true;
    if (!waitForRoom(fd)) return false;
    const ssize_t n =
        RetryOnEintr([&] { return ::writev(fd, iov.data(), count); });
    if (n < 0 && errno != EAGAIN) return false;
    if (n > 0) done = static_cast<size_t>(n);
    if (done == total) return true;
  }
  PendingParts pending(parts);
  pending.Advance(done);
  while (!pending.empty()) {
    if (!waitForRoom(fd)) return false;
    const int count = pending.Fill(iov, PIPE_BUF);
    const ssize_t n =
        RetryOnEintr([&] { return ::writev(fd, iov.data(), count); });
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return false;
    }
    pending.Advance(static_cast<size_t>(n));
  }
  return true;
}

// The failed writes CountLogWriteFailures reports.
std::atomic<std::uint64_t> streamFailures{0};
std::atomic<std::uint64_t> fileFailures{0};

// The prefix of each line of an entry of `priority` in the journal.
std::string_view journalPrefix(Priority priority) {
  switch (priority) {
    case Priority::kError:
      return "<3>";
    case Priority::kWarning:
      return "<4>";
    case Priority::kInfo:
      break;
  }
  return "<6>";
}

// `parts` with `prefix` in front of every line they make up: at the start,
// and after every line feed that more text follows. An entry's own text may
// hold line feeds (a start command's output), and the journal takes each
// line for an entry of its own.
std::vector<std::string_view> prefixLines(
    std::string_view prefix, std::span<const std::string_view> parts) {
  std::vector<std::string_view> out;
  out.reserve(parts.size() + 2);
  bool lineStart = true;
  for (std::string_view piece : parts) {
    while (!piece.empty()) {
      if (lineStart) out.push_back(prefix);
      const size_t feed = piece.find('\n');
      if (feed == std::string_view::npos) {
        out.push_back(piece);
        lineStart = false;
        break;
      }
      out.push_back(piece.substr(0, feed + 1));
      piece.remove_prefix(feed + 1);
      lineStart = true;
    }
  }
  return out;
}

// Writes `v` in decimal, zero-padded to at least `width` digits (as
// std::to_string gives it, a minus sign included, behind the zeros), at
// `out`, which has room for width + 11 characters; returns the end.
char* putPadded(char* out, long long v, size_t width) {
  char digits[24];
  const size_t n = static_cast<size_t>(
      std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
  for (size_t i = n; i < width; ++i) *out++ = '0';
  std::memcpy(out, digits, n);
  return out + n;
}

// Writes `v`, from 0 to 99, as two digits at `out`; returns the end.
char* putTwo(char* out, int v) {
  *out++ = static_cast<char>('0' + v / 10);
  *out++ = static_cast<char>('0' + v % 10);
  return out;
}

// A line's "YYYY/MM/DD HH:MM:SS " and the date it shows, for one second of
// the system clock in one time zone.
struct Stamp {
  std::time_t time = 0;
  // The zone's names (tzname) when it was made: tzset(3) gives another zone
  // other names, and a process that sets TZ anew within a second (a test)
  // gets that zone's time for its next line.
  const char* zone[2] = {nullptr, nullptr};
  // Six numbers of at most 11 characters each (a year far from now may need
  // more than four digits) and their separators.
  char text[6 * 12] = {};
  size_t size = 0;  // 0 until made
  LocalDate date;
};

// The stamp of the second `now`, made once per second and thread: the lines
// a thread writes within one second (the two of a check that finds the agent
// missing) take the local time once. A thread's first line in a second
// always takes it anew, so the date and time follow every step of the clock
// and every change of the zone's offset, midnight and daylight saving time
// among them, exactly as the local time itself does.
const Stamp& stampOf(std::time_t now) {
  // Constant-initialised and trivially destroyed: nothing to set up when a
  // thread starts or ends.
  static thread_local constinit Stamp last;
  if (last.size != 0 && last.time == now && last.zone[0] == ::tzname[0] &&
      last.zone[1] == ::tzname[1]) {
    return last;
  }
  const std::tm tm = LocalTime(now);
  char* end = last.text;
  const long long year = tm.tm_year + 1900LL;
  if (year >= 1000 && year <= 9999) {
    end = putTwo(end, static_cast<int>(year / 100));
    end = putTwo(end, static_cast<int>(year % 100));
  } else {
    end = putPadded(end, year, 4);
  }
  *end++ = '/';
  end = putTwo(end, tm.tm_mon + 1);
  *end++ = '/';
  end = putTwo(end, tm.tm_mday);
  *end++ = ' ';
  end = putTwo(end, tm.tm_hour);
  *end++ = ':';
  end = putTwo(end, tm.tm_min);
  *end++ = ':';
  end = putTwo(end, tm.tm_sec);
  *end++ = ' ';
  last.size = static_cast<size_t>(end - last.text);
  last.time = now;
  // Read after the local time: its first call loads the zone.
  last.zone[0] = ::tzname[0];
  last.zone[1] = ::tzname[1];
  last.date = DateOf(tm);
  return last;
}

// The part of `path` after its last "/". strrchr finds it in one pass, by
// words, where a search from the end would first need the length.
std::string_view baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path) {
  Fd fd(::open(path.c_str(),
               O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat st {};
  // Cannot fail on a descriptor just opened; the identity is then unknown.
  ::fstat(fd.get(), &st);
  return std::shared_ptr<LogFile>(new LogFile(std::move(fd), path,
                                              Identity{st.st_dev, st.st_ino},
                                              ElapsedClock::now()));
}

bool LogFile::Write(std::span<const std::string_view> parts) {
  MutexLock lock(mu_);
  if (!fd_.valid()) return false;
  // Taken before the write, so that it is never later than the time the
  // system stamps on the file.
  lastWrite_.store(ElapsedClock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
  size_t written = 0;
  if (writeAll(fd_.get(), parts, &written)) return true;
  // A write that stopped part-way (a full disk) is cut back off, so the file
  // keeps whole lines only and the next line does not carry on a torn one.
  if (written > 0) {
    const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end >= static_cast<off_t>(written)) {
      // When that fails too, nothing more can be done. (A cast to void does
      // not quiet GCC here: with _FORTIFY_SOURCE, ftruncate is declared
      // warn_unused_result.)
      [[maybe_unused]] const int cut =
          ::ftruncate(fd_.get(), end - static_cast<off_t>(written));
    }
  }
  return false;
}

std::optional<Error> LogFile::Close() {
  MutexLock lock(mu_);
  if (!fd_.valid()) return std::nullopt;
  // close(2) releases the descriptor even when it reports an error, so the
  // object is closed either way.
  int err = fd_.Reset();
  if (err != 0) return PathError("close", path_, err);
  return std::nullopt;
}

LogWriteFailures CountLogWriteFailures() {
  return {streamFailures.load(), fileFailures.load()};
}

FdOutput::FdOutput(int fd) : FdOutput(fd, IsJournalStream(fd)) {}

void FdOutput::WriteParts(std::span<const std::string_view> parts) {
  if (!writeWithin(fd_, parts)) ++streamFailures;
}

void FdOutput::WriteEntry(Priority priority,
                          std::span<const std::string_view> parts) {
  if (!journal_) return WriteParts(parts);
  WriteParts(prefixLines(journalPrefix(priority), parts));
}

void FanOutOutput::WriteParts(std::span<const std::string_view> parts) {
  stream_.WriteParts(parts);
  if (!file_->Write(parts)) ++fileFailures;
}

void FanOutOutput::WriteEntry(Priority priority,
                              std::span<const std::string_view> parts) {
  stream_.WriteEntry(priority, parts);
  if (!file_->Write(parts)) ++fileFailures;
}

void FanOutOutput::WriteDated(Priority priority, const LocalDate& date,
                              std::span<const std::string_view> parts) {
  if (!openDay_ || date == fileDate_) return WriteEntry(priority, parts);
  stream_.WriteEntry(priority, parts);
  const std::shared_ptr<LogFile> own = openDay_(date);
  if (!(own ? own : file_)->Write(parts)) ++fileFailures;
}

Logger::Logger() : output_(std::make_shared<FdOutput>(STDERR_FILENO)) {}

Logger& Logger::Process() {
  // Never destroyed: job threads may still log while the process exits.
  static NoDestructor<Logger> logger;
  return *logger;
}

void Logger::SetOutput(std::shared_ptr<LogOutput> output) {
  MutexLock lock(mu_);
  output_ = std::move(output);
}

void Logger::SetPrefix(std::string prefix) {
  MutexLock lock(mu_);
  prefix_ = std::move(prefix);
}

void Logger::SetHeader(Header header) {
  MutexLock lock(mu_);
  header_ = header;
}

void Logger::Write(const std::source_location& where,
                   std::span<const std::string_view> message,
                   Priority priority) {
  // The time is taken before waiting for the lock, as close to the call as
  // possible.
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const Stamp& stamp = stampOf(now);
  const std::string_view stampText(stamp.text, stamp.size);
  // The location's line number, with its ":" before and ": " after.
  char lineText[16];
  char* lineEnd = lineText;
  *lineEnd++ = ':';
  lineEnd = putPadded(lineEnd, where.line(), 1);
  *lineEnd++ = ':';
  *lineEnd++ = ' ';
  const std::string_view file = baseName(where.file_name());

  // The message is written from where its pieces lie: a long value, such as
  // a start command's output, is never copied into the line. The header
  // goes in front once it is built under the lock. The pieces stay on the
  // stack for every entry the daemon makes (a few values each).
  constexpr size_t kPiecesOnStack = 16;
  std::array<std::string_view, kPiecesOnStack> stackPieces;
  std::vector<std::string_view> heapPieces;
  const size_t count = message.size() + 2;
  std::span<std::string_view> pieces(stackPieces.data(), count);
  if (count > kPiecesOnStack) {
    heapPieces.resize(count);
    pieces = heapPieces;
  }
  std::copy(message.begin(), message.end(), pieces.begin() + 1);
  pieces.back() = "\n";

  MutexLock lock(mu_);
  const bool located = header_ == Header::kDateTimeLocation;
  const size_t headerSize =
      prefix_.size() + stampText.size() +
      (located ? file.size() + static_cast<size_t>(lineEnd - lineText) : 0);
  // The header is one piece, as it always was: in a buffer on the stack
  // unless a long prefix or file name does not fit there.
  char stackHeader[256];
  std::string heapHeader;
  char* header = stackHeader;
  if (headerSize > sizeof stackHeader) {
    heapHeader.resize(headerSize);
    header = heapHeader.data();
  }
  char* at = header;
  for (std::string_view part :
       {std::string_view(prefix_), stampText,
        located ? file : std::string_view(),
        located ? std::string_view(lineText,
                                   static_cast<size_t>(lineEnd - lineText))
                : std::string_view()}) {
    if (part.empty()) continue;
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  pieces.front() = std::string_view(header, headerSize);
  output_->WriteDated(priority, stamp.date, pieces);
}

std::string_view LogStamp(std::time_t t, LocalDate* date) {
  const Stamp& stamp = stampOf(t);
  *date = stamp.date;
  return {stamp.text, stamp.size};
}

}  // namespace platform
