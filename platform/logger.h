#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fd.h"
#include "platform/localTime.h"
#include "platform/mutex.h"

namespace platform {

/// One open log file. Writes and Close are serialised on the object; once
/// closed, every further Write fails and never reaches whatever file later
/// gets the same descriptor number. Safe to share between threads.
class LogFile {
 public:
  /// Opens `path` for reading and appending, creating it with mode 0644
  /// (less the umask) when missing. The open is close-on-exec and refuses a
  /// symbolic link at `path`. On failure the error reads "open <path>: ...".
  static Result<std::shared_ptr<LogFile>> Open(const std::string& path);

  /// Appends the pieces of `parts`, in order, whole and in one write call
  /// where the system allows. False when the file is closed or the write
  /// fails; a write that fails part-way is cut back off the file.
  bool Write(std::span<const std::string_view> parts);
  bool Write(std::string_view data) { return Write({&data, 1}); }
  /// Closes the file; the error reads "close <path>: ...". A second call does
  /// nothing.
  std::optional<Error> Close();

  /// Which file it is: its device and inode, as they were when it was
  /// opened, so that it can be told among the entries of its directory.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const Identity&) const = default;
  };
  Identity identity() const { return identity_; }
  /// The path it was opened by.
  const std::string& path() const { return path_; }
  /// When a write to it began last (or it was opened, if never), on the
  /// elapsed clock: never later than the modification time the system gave
  /// the file then.
  ElapsedClock::time_point LastWrite() const {
    return ElapsedClock::time_point(
        ElapsedClock::duration(lastWrite_.load(std::memory_order_relaxed)));
  }

 private:
  LogFile(Fd fd, std::string path, Identity identity,
          ElapsedClock::time_point opened)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        identity_(identity),
        lastWrite_(opened.time_since_epoch().count()) {}

  Mutex mu_;
  Fd fd_ GUARDED_BY(mu_);  // invalid once closed
  const std::string path_;
  const Identity identity_;
  std::atomic<ElapsedClock::rep> lastWrite_;
};

/// How much an entry matters, in the journal's numbers (syslog's levels):
/// failures, warnings, and the rest.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

/// Where the logger writes a finished line.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  /// Writes one whole line, handed over as the pieces that make it up in
  /// order, so that a long value is written from where it lies instead of
  /// being copied into the line first. Failures are ignored.
  virtual void WriteParts(std::span<const std::string_view> parts) = 0;
  /// Writes one entry of `priority`, as WriteParts does; an output that
  /// shows priorities puts them in.
  virtual void WriteEntry(Priority priority,
                          std::span<const std::string_view> parts) {
    static_cast<void>(priority);
    WriteParts(parts);
  }
  /// Writes one entry of `priority` whose header shows the local date
  /// `date`, as WriteEntry does; an output that keeps one file a day puts it
  /// into that date's file.
  virtual void WriteDated(Priority priority, const LocalDate& date,
                          std::span<const std::string_view> parts) {
    static_cast<void>(date);
    WriteEntry(priority, parts);
  }
  void Write(std::string_view line) { WriteParts({&line, 1}); }
};

/// How many writes of a line failed or were given up since the process
/// started: to standard output or error (a stream) and to the day's file.
struct LogWriteFailures {
  std::uint64_t stream = 0;
  std::uint64_t file = 0;
};
LogWriteFailures CountLogWriteFailures();

/// Writes every line to one descriptor (standard error before set-up). A
/// stream that has no room for a line within a second loses that line instead
/// of stalling the logger. When the descriptor is the journal's stream
/// (platform/journalStream.h), every line of an entry written through
/// WriteEntry begins with the entry's priority, "<3>", "<4>" or "<6>", which
/// the journal takes off: it stores the line as any other stream gets it.
class FdOutput : public LogOutput {
 public:
  /// Whether `fd` is the journal's stream is settled here, from
  /// JOURNAL_STREAM as it is now.
  explicit FdOutput(int fd);
  FdOutput(int fd, bool journal) : fd_(fd), journal_(journal) {}
  void WriteParts(std::span<const std::string_view> parts) override;
  void WriteEntry(Priority priority,
                  std::span<const std::string_view> parts) override;

 private:
  const int fd_;
  const bool journal_;
};

/// Opens the log file for entries dated `date`, or gives null when it
/// cannot. Called under the logger's lock: it must not log.
using DayFileOpener =
    std::function<std::shared_ptr<LogFile>(const LocalDate& date)>;

/// Writes every line to a descriptor (standard output), as FdOutput does, and
/// then to a log file, which never gets priorities. A failed write to the
/// descriptor, or one that finds no room within a second, does not keep the
/// line from the file: the file is the record an operator relies on.
///
/// Made with the date of its file and an opener, it keeps one file a day: an
/// entry dated another day (its time taken before midnight and written after
/// the switch, or the clock set back or forth before the next switch) goes
/// into the file the opener gives for that date, opened for that entry alone;
/// into its own file when the opener gives none.
class FanOutOutput : public LogOutput {
 public:
  FanOutOutput(int fd, std::shared_ptr<LogFile> file)
      : stream_(fd), file_(std::move(file)) {}
  FanOutOutput(int fd, bool journal, std::shared_ptr<LogFile> file)
      : stream_(fd, journal), file_(std::move(file)) {}
  FanOutOutput(int fd, std::shared_ptr<LogFile> file, LocalDate fileDate,
               DayFileOpener openDay)
      : stream_(fd),
        file_(std::move(file)),
        fileDate_(fileDate),
        openDay_(std::move(openDay)) {}
  void WriteParts(std::span<const std::string_view> parts) override;
  void WriteEntry(Priority priority,
                  std::span<const std::string_view> parts) override;
  void WriteDated(Priority priority, const LocalDate& date,
                  std::span<const std::string_view> parts) override;

 private:
  FdOutput stream_;
  const std::shared_ptr<LogFile> file_;
  const LocalDate fileDate_;
  const DayFileOpener openDay_;
};

/// Builds log lines and writes each one whole under one lock, so lines from
/// different threads never mix. Its output, prefix and header are changed one
/// at a time under the same lock. Thread-safe.
class Logger {
 public:
  enum class Header { kDateTime, kDateTimeLocation };

  /// A logger in the default state: standard error, no prefix, date and time.
  Logger();

  /// The one logger of the process. Never destroyed, so threads still running
  /// at exit can log.
  static Logger& Process();

  void SetOutput(std::shared_ptr<LogOutput> output);
  void SetPrefix(std::string prefix);
  void SetHeader(Header header);

  /// Writes one entry: prefix, "YYYY/MM/DD HH:MM:SS ", the "file:line: "
  /// location when the header asks for it, the pieces of `message` in order
  /// and a line feed; of `priority` for an output that shows it.
  void Write(const std::source_location& where,
             std::span<const std::string_view> message,
             Priority priority = Priority::kInfo);
  void Write(const std::source_location& where, std::string_view message,
             Priority priority = Priority::kInfo) {
    Write(where, {&message, 1}, priority);
  }

 private:
  Mutex mu_;
  std::shared_ptr<LogOutput> output_ GUARDED_BY(mu_);
  std::string prefix_ GUARDED_BY(mu_);
  Header header_ GUARDED_BY(mu_) = Header::kDateTime;
};

/// The header's date and time, "YYYY/MM/DD HH:MM:SS ", of an entry logged at
/// `t` in the local time of LocalTime (platform/localTime.h), and its date in
/// `*date`. Valid until the calling thread's next call, or its next entry.
/// Made once for each second a thread logs in: the entries of one second
/// take the local time once, and an entry in another second, wherever the
/// clock went and whatever the zone's offset did, takes it anew. A change of
/// zone through tzset(3) (TZ set anew) is seen at once.
std::string_view LogStamp(std::time_t t, LocalDate* date);

/// The text a log value prints as: a text as itself, an error as its text.
inline std::string_view LogValueText(std::string_view v) { return v; }
inline std::string_view LogValueText(const Error& e) { return e.text; }

/// The message of an entry made of `values`, one space between every two, as
/// pieces that refer to the values themselves: they must outlive its use.
template <typename... Values>
std::array<std::string_view, 2 * sizeof...(Values) - 1> LogMessageParts(
    const Values&... values) {
  std::array<std::string_view, 2 * sizeof...(Values) - 1> parts;
  size_t i = 0;
  ((parts[i] = LogValueText(values), i += 2), ...);
  for (size_t gap = 1; gap < parts.size(); gap += 2) parts[gap] = " ";
  return parts;
}

template <typename... Values>
void LogAt(const std::source_location& where, Priority priority,
           const Values&... values) {
  Logger::Process().Write(where, LogMessageParts(values...), priority);
}

}  // namespace platform

/// Logs one entry through the process logger: TLOG("text: ", err). TLOG_ERR
/// is for failures (a probe or a start command that failed, a fatal error, a
/// log that could not be set up), TLOG_WARNING for what an operator should
/// look at though the daemon goes on as it should; TLOG for the rest.
#define TLOG(...)                                    \
  ::platform::LogAt(std::source_location::current(), \
                    ::platform::Priority::kInfo, __VA_ARGS__)
#define TLOG_WARNING(...)                            \
  ::platform::LogAt(std::source_location::current(), \
                    ::platform::Priority::kWarning, __VA_ARGS__)
#define TLOG_ERR(...)                                \
  ::platform::LogAt(std::source_location::current(), \
                    ::platform::Priority::kError, __VA_ARGS__)
