#pragma once

// The process logger caught for a test: set up, read, and put back.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/logger.h"

namespace tandrel_test {

/// Puts the process logger in its default state: standard error, no prefix,
/// date and time only.
void ResetProcessLogger();

/// The day's file the log set-up opened last (currentLogFile), read under
/// its lock; null before the first set-up.
std::shared_ptr<platform::LogFile> CurrentLogFile();

/// Closes the day's file the log set-up opened last, if any, and forgets it,
/// as before the first set-up.
void CloseCurrentLogFile();

/// Points the process logger, in its default form, at a memory file of its
/// own until destroyed; then resets it (ResetProcessLogger).
class LogCapture {
 public:
  /// Makes the output the logger writes through from the file's descriptor;
  /// a plain platform::FdOutput when not given.
  using OutputMaker =
      std::function<std::shared_ptr<platform::LogOutput>(int fd)>;
  explicit LogCapture(const OutputMaker& makeOutput = nullptr);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The descriptor of the memory file (close-on-exec).
  int fd() const { return fd_; }
  /// Everything logged so far.
  std::string Text() const;
  /// The message of each entry logged so far (StderrMessages of Text()).
  std::vector<std::string> Messages() const;

 private:
  int fd_ = -1;
};

}  // namespace tandrel_test
