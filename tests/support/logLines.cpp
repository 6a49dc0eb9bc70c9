#include "support/logLines.h"

#include <regex>

namespace tandrel_test {

const LogFormat kDaemonLog{"[norvane-agent-daemon]", true};
const LogFormat kPlainLog{"", false};

namespace {

const std::regex& headerWithLocation() {
  static const std::regex re(
      R"((\d{4}/\d\d/\d\d) (\d\d:\d\d:\d\d) ([^ /:]+):([1-9]\d*): )");
  return re;
}

const std::regex& headerPlain() {
  static const std::regex re(R"((\d{4}/\d\d/\d\d) (\d\d:\d\d:\d\d) )");
  return re;
}

// Whether `line` starts with the header of `format`; fills `entry` if so.
bool readHeader(const std::string& line, const LogFormat& format,
                LogEntry& entry) {
  if (!line.starts_with(format.prefix)) return false;
  const std::string rest = line.substr(format.prefix.size());
  std::smatch m;
  if (!std::regex_search(rest, m,
                         format.location ? headerWithLocation() : headerPlain(),
                         std::regex_constants::match_continuous)) {
    return false;
  }
  entry.headed = true;
  entry.date = m[1];
  entry.time = m[2];
  if (format.location) {
    entry.file = m[3];
    entry.line = std::stoi(m[4]);
  }
  entry.message = rest.substr(m.length(0));
  return true;
}

std::vector<std::string> messages(const std::string& text,
                                  const LogFormat& format,
                                  const std::string& file) {
  std::vector<std::string> out;
  for (const LogEntry& e : ParseLog(text, format)) {
    const bool ok = e.headed && e.ended && (file.empty() || e.file == file);
    out.push_back(ok ? e.message : "BAD LINE: " + e.raw);
  }
  return out;
}

std::string format(std::time_t t, const char* pattern, bool utc) {
  std::tm tm{};
  if (utc) {
    ::gmtime_r(&t, &tm);
  } else {
    ::localtime_r(&t, &tm);
  }
  char text[64];
  std::strftime(text, sizeof text, pattern, &tm);
  return text;
}

}  // namespace

std::vector<LogEntry> ParseLog(const std::string& text,
                               const LogFormat& format) {
  std::vector<LogEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    LogEntry entry;
    if (readHeader(line, format, entry) || entries.empty() ||
        !entries.back().headed) {
      if (!entry.headed) entry.message = line;
      entry.ended = ended;
      entry.raw = line;
      entries.push_back(std::move(entry));
    } else {
      LogEntry& last = entries.back();
      last.message += "\n" + line;
      last.raw += "\n" + line;
      last.ended = ended;
    }
  }
  return entries;
}

std::vector<std::string> LogMessages(const std::string& text,
                                     const std::string& file) {
  return messages(text, kDaemonLog, file);
}

std::vector<std::string> LogMessagesAnySource(const std::string& text) {
  return messages(text, kDaemonLog, "");
}

std::vector<std::string> StderrMessages(const std::string& text) {
  return messages(text, kPlainLog, "");
}

std::optional<std::time_t> LogLineTime(const std::string& line) {
  LogEntry entry;
  if (!readHeader(line, kDaemonLog, entry)) return std::nullopt;
  std::tm tm{};
  if (::strptime((entry.date + " " + entry.time).c_str(), "%Y/%m/%d %H:%M:%S",
                 &tm) == nullptr) {
    return std::nullopt;
  }
  return ::timegm(&tm);
}

std::string UtcLogName(std::time_t t) {
  return format(t, "%Y-%m-%d.log", true);
}

std::string TodaysLogName() {
  return format(std::time(nullptr), "%Y-%m-%d.log", false);
}

std::string UtcText(std::time_t t) {
  return format(t, "%Y-%m-%d %H:%M:%S", true);
}

std::time_t UtcTime(const std::string& text) {
  std::tm tm{};
  ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return ::timegm(&tm);
}

}  // namespace tandrel_test
