#include "common/logInit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/localTime.h"

platform::Mutex currentLogMu;
std::shared_ptr<platform::LogFile> currentLogFile;

namespace {

using Identity = platform::LogFile::Identity;
using ElapsedTime = platform::ElapsedClock::time_point;

// The log directory is not world-writable: anyone could otherwise plant a
// symbolic link at tomorrow's file name.
constexpr mode_t kLogDirMode = 0755;

// "YYYY-MM-DD.log" for `date`.
std::string fileName(const platform::LocalDate& date) {
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", date.year, date.month,
                date.day);
  return name;
}

platform::LocalDate today() {
  return platform::DateOf(platform::LocalTime(
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

// A file this process has written: its name, and when it last began a write
// to it, on the elapsed clock, which no setting of the wall clock moves;
// max() while it is in use.
struct Written {
  std::string name;
  ElapsedTime last;
};

// The files this process has written, by identity. The cleanup judges their
// age by this as well as by their modification time, which a clock set wrong
// when they were written makes meaningless. The name must match too, so that
// a file that took the inode of one deleted meanwhile is not taken for it.
// Entries older than the retention no longer protect anything and are
// dropped by the cleanup, so the map holds about a month of days.
platform::Mutex writtenMu;
std::map<Identity, Written> written GUARDED_BY(writtenMu);

void noteWritten(const platform::LogFile& file, ElapsedTime when) {
  const std::string& path = file.path();
  std::string name = path.substr(path.rfind('/') + 1);
  platform::MutexLock lock(writtenMu);
  written[file.identity()] = Written{std::move(name), when};
}

// The file for entries dated `date` in `path`, opened for one entry: a log
// line whose date is not the one of the file in use. Called under the
// logger's lock, so it logs nothing; null when it cannot be opened.
std::shared_ptr<platform::LogFile> openDayFile(
    const std::string& path, const platform::LocalDate& date) {
  platform::Result<std::shared_ptr<platform::LogFile>> file =
      platform::LogFile::Open(platform::JoinPath(path, fileName(date)));
  if (!file) return nullptr;
  noteWritten(**file, platform::ElapsedClock::now());
  return *file;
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

  const platform::LocalDate date = today();
  platform::Result<std::shared_ptr<platform::LogFile>> file =
      platform::LogFile::Open(platform::JoinPath(path, fileName(date)));
  if (!file) {
    TLOG_ERR(file.error());
    return;
  }

  std::shared_ptr<platform::LogFile> old;
  {
    platform::MutexLock lock(currentLogMu);
    old = std::exchange(currentLogFile, *file);
  }
  // The old file's last line was written before now; the new one is in use
  // (the same file again, on a second set-up the same day).
  if (old) noteWritten(*old, old->LastWrite());
  noteWritten(**file, ElapsedTime::max());

  // The logger moves to the new file before the old one is closed: a line
  // that another thread logs meanwhile goes to one file or the other, never
  // to standard output alone. So a failure to close the old file lands in the
  // new one too. A line dated another day than this file's goes into its own
  // date's file.
  platform::Logger& logger = platform::Logger::Process();
  logger.SetOutput(std::make_shared<platform::FanOutOutput>(
      STDOUT_FILENO, *file, date, [path](const platform::LocalDate& day) {
        return openDayFile(path, day);
      }));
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

  // One time for the whole run, taken before the listing, on both clocks.
  const long long now = std::chrono::floor<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const ElapsedTime elapsedNow = platform::ElapsedClock::now();
  // What this process wrote, as it stands now. Taken whole, so that no lock
  // is held while the cleanup logs.
  std::map<Identity, Written> ownFiles;
  {
    platform::MutexLock lock(writtenMu);
    ownFiles = written;
  }
  // A file this process wrote is only as old as the time since it last wrote
  // it, whatever its modification time says (a clock stepped after it was
  // written makes that one look far older or newer); the file in use is
  // never old. Counted up to whole seconds: the last write began no later
  // than the file's modification time, so with the clocks steady this age is
  // never below the one from the modification time, and the two rules
  // delete the same files.
  auto ownAge = [&](const std::string& name,
                    const struct stat& st) -> std::optional<long long> {
    const auto it = ownFiles.find(Identity{st.st_dev, st.st_ino});
    if (it == ownFiles.end() || it->second.name != name) return std::nullopt;
    if (it->second.last == ElapsedTime::max()) return 0;
    return std::chrono::ceil<std::chrono::seconds>(elapsedNow - it->second.last)
        .count();
  };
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
    if (const std::optional<long long> own = ownAge(entry.name, *info);
        own && *own <= maxAge) {
      continue;
    }

    TLOG("删除历史日志文件：", entry.name);
    const std::string target = platform::JoinPath(path, entry.name);
    if (auto err = platform::Remove(target)) {
      ++cleanupFailures;
      TLOG_ERR("删除历史日志文件失败:", target, *err);
    } else {
      ++filesDeleted;
    }
  }

  // Files last written longer ago than the retention are judged by their
  // times alone from now on.
  platform::MutexLock lock(writtenMu);
  std::erase_if(written, [&](const auto& file) {
    const ElapsedTime last = file.second.last;
    return last != ElapsedTime::max() &&
           std::chrono::floor<std::chrono::seconds>(elapsedNow - last).count() >
               maxAge;
  });
}

LogCleanupCounts logCleanupCounts() {
  return {filesDeleted.load(), cleanupFailures.load()};
}
