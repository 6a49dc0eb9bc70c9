#include "common/logInit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/files.h"
#include "platform/localTime.h"

platform::Mutex currentLogMu;
std::shared_ptr<platform::LogFile> currentLogFile;

namespace {

// The log directory is not world-writable: anyone could otherwise plant a
// symbolic link at tomorrow's file name.
constexpr mode_t kLogDirMode = 0755;

std::string todaysFileName() {
  const std::tm tm = platform::LocalTime(
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday);
  return name;
}

}  // namespace

bool isExist(const std::string& f) {
  const platform::Result<struct stat> st = platform::Stat(f);
  return st || st.error().errnum != ENOENT;
}

std::optional<platform::Error> createDir(const std::string& path) {
  if (auto err = platform::MkdirAll(path, 0777)) {
    TLOG_ERR(*err);
    return err;
  }
  if (auto err = platform::Chmod(path, kLogDirMode)) {
    TLOG_WARNING("设置目录权限失败:", *err);
  }
  return std::nullopt;
}

void InitLog(const std::string& path) {
  if (!isExist(path)) {
    if (auto err = createDir(path)) {
      TLOG_ERR("创建日志目录失败，日志初始化中止:", *err);
      return;
    }
  }

  platform::Result<std::shared_ptr<platform::LogFile>> file =
      platform::LogFile::Open(platform::JoinPath(path, todaysFileName()));
  if (!file) {
    TLOG_ERR(file.error());
    return;
  }

  std::shared_ptr<platform::LogFile> old;
  {
    platform::MutexLock lock(currentLogMu);
    old = std::exchange(currentLogFile, *file);
  }

  // The logger moves to the new file before the old one is closed: a line
  // that another thread logs meanwhile goes to one file or the other, never
  // to standard output alone. So a failure to close the old file lands in the
  // new one too.
  platform::Logger& logger = platform::Logger::Process();
  logger.SetOutput(
      std::make_shared<platform::FanOutOutput>(STDOUT_FILENO, *file));
  logger.SetPrefix("[norvane-agent-daemon]");
  logger.SetHeader(platform::Logger::Header::kDateTimeLocation);

  if (old) {
    if (auto closeErr = old->Close()) {
      TLOG_WARNING("关闭旧日志文件句柄失败:", *closeErr);
    }
  }
}

namespace {

constexpr long long kSecondsPerDay = 86400;

// What logCleanupCounts reports.
std::atomic<std::uint64_t> filesDeleted{0};
std::atomic<std::uint64_t> cleanupFailures{0};

// Reads a retention in days: an optional sign, then decimal digits, within
// the range of a 32-bit signed number.
platform::Result<long long> parseRetentionDays(const std::string& text) {
  auto invalid = [&text](const char* reason) -> platform::Result<long long> {
    return platform::Error{"invalid retention \"" + text + "\": " + reason};
  };
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++i;
  if (i == text.size()) return invalid("invalid syntax");

  long long magnitude = 0;
  bool tooLarge = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return invalid("invalid syntax");
    // Keep scanning once too large: a bad character still makes it syntax.
    if (!tooLarge) {
      magnitude = magnitude * 10 + (c - '0');
      tooLarge = magnitude > 2147483648LL;
    }
  }
  if (tooLarge || magnitude > (negative ? 2147483648LL : 2147483647LL)) {
    return invalid("value out of range");
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace

void DelHisLogFiles(const std::string& path, const std::string& logDays) {
  if (!isExist(path)) {
    if (auto err = createDir(path)) {
      ++cleanupFailures;
      TLOG_ERR("创建日志目录失败，清理历史日志中止:", *err);
      return;
    }
  }

  const platform::Result<long long> days =
      parseRetentionDays(logDays.empty() ? "30" : logDays);
  if (!days) {
    ++cleanupFailures;
    TLOG_ERR(days.error());
    return;
  }
  // 64 bits: 2^31 days in seconds does not fit in 32.
  const long long maxAge = *days * kSecondsPerDay;

  // One time for the whole run, taken before the listing.
  const long long now = std::chrono::floor<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();

  const platform::Result<std::vector<platform::DirEntry>> entries =
      platform::ReadDirSorted(path);
  if (!entries) {
    ++cleanupFailures;
    TLOG_ERR(entries.error());
    return;
  }

  for (const platform::DirEntry& entry : *entries) {
    if (entry.isDir) continue;
    // A link's own time counts, so the link is examined, not its target. The
    // directory text stays as given: "./log/" looks up "./log//name".
    const platform::Result<struct stat> info =
        platform::Lstat(path + "/" + entry.name);
    if (!info) {
      ++cleanupFailures;
      TLOG_WARNING("获取文件信息失败，跳过:", entry.name, info.error());
      continue;
    }
    const long long age = now - static_cast<long long>(info->st_mtim.tv_sec);
    if (age <= maxAge || !entry.name.ends_with(".log")) continue;

    TLOG("删除历史日志文件：", entry.name);
    const std::string target = platform::JoinPath(path, entry.name);
    if (auto err = platform::Remove(target)) {
      ++cleanupFailures;
      TLOG_ERR("删除历史日志文件失败:", target, *err);
    } else {
      ++filesDeleted;
    }
  }
}

LogCleanupCounts logCleanupCounts() {
  return {filesDeleted.load(), cleanupFailures.load()};
}
