#pragma once

// Reading what the logger wrote. An entry is a header and a message:
//
//   <prefix>YYYY/MM/DD HH:MM:SS [<file>:<line>: ]<message>
//
// with the prefix and the source location only where the logger was told to
// write them (after the log set-up: "[norvane-agent-daemon]" and the
// location; before it: neither). A message that holds line feeds goes on over
// lines without a header, its continuation lines. Also here: the names of the
// day's log files and the times in the headers.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tandrel_test {

/// The header a log's entries carry.
struct LogFormat {
  std::string prefix;
  bool location = false;  // "<file>:<line>: " after the time
};
/// The daemon's log after set-up.
extern const LogFormat kDaemonLog;
/// The logger's default, as on standard error before set-up.
extern const LogFormat kPlainLog;

/// One entry of a log.
struct LogEntry {
  bool headed = false;  // false: text before the first header
  std::string date;     // "YYYY/MM/DD"
  std::string time;     // "HH:MM:SS"
  std::string file;     // the location's file name, when the format has one
  int line = 0;         // the location's line
  std::string message;  // continuation lines joined to it with "\n"
  bool ended = true;    // false: the text stops before the entry's line feed
  std::string raw;      // the entry's lines as written, without the last "\n"
};

/// The entries of `text`, a log in `format`.
std::vector<LogEntry> ParseLog(const std::string& text,
                               const LogFormat& format);

/// The message of each entry of a log in kDaemonLog's format whose location
/// is in `file` (any file when empty). An entry without the header, from
/// another file, or unfinished comes back whole behind "BAD LINE: ".
std::vector<std::string> LogMessages(
    const std::string& text,
    const std::string& file = "TandrelApplication.cpp");
/// The same for a log whose entries may come from any source file (the log
/// set-up and the cleanup log from their own).
std::vector<std::string> LogMessagesAnySource(const std::string& text);
/// The same for a log in kPlainLog's format (standard error before set-up).
std::vector<std::string> StderrMessages(const std::string& text);

/// The time in the header of a line in kDaemonLog's format, read as UTC;
/// nothing when the line has no such header.
std::optional<std::time_t> LogLineTime(const std::string& line);

/// The day's log file name "YYYY-MM-DD.log" for `t`, by the UTC date.
std::string UtcLogName(std::time_t t);
/// Today's log file name by the local date (the process's TZ).
std::string TodaysLogName();
/// "YYYY-MM-DD HH:MM:SS" of `t` in UTC.
std::string UtcText(std::time_t t);
/// Reads "YYYY-MM-DD HH:MM:SS" as UTC.
std::time_t UtcTime(const std::string& text);

}  // namespace tandrel_test
