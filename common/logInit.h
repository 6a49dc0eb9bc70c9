#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/logger.h"
#include "platform/mutex.h"

/// Guards currentLogFile only, while it is exchanged.
extern platform::Mutex currentLogMu;
/// The log file in use, or null before the first successful set-up.
extern std::shared_ptr<platform::LogFile> currentLogFile
    GUARDED_BY(currentLogMu);

/// False only when examining `f` (links followed) reports that it does not
/// exist; any other failure counts as existing.
bool isExist(const std::string& f);

/// Creates `path` with its missing parents. On failure logs the error text
/// and returns it. Then sets the mode of `path` itself to 0755; a failure
/// there is logged and is no error.
std::optional<platform::Error> createDir(const std::string& path);

/// Points the process logger at standard output and the day's file
/// "<path>/YYYY-MM-DD.log" (local date). A line whose header shows another
/// date than that file's goes into the file of its own date in `path`
/// (opened for that line; into the day's file when that cannot be opened).
/// Failures are logged; the logger then stays as it was.
void InitLog(const std::string& path);

/// Deletes the ".log" files directly in `path` whose modification time is
/// more than `logDays` days (text; empty means "30") in the past. A file
/// this process has written is kept, whatever its modification time says,
/// until that many days have passed since it last wrote to it, on a clock no
/// setting of the wall clock moves (suspended time counts); the file in use
/// is always kept. Failures are logged.
void DelHisLogFiles(const std::string& path, const std::string& logDays);

/// What DelHisLogFiles did since the process started: the log files it
/// deleted, and the failures it logged.
struct LogCleanupCounts {
  std::uint64_t deleted = 0;
  std::uint64_t failures = 0;
};
LogCleanupCounts logCleanupCounts();
