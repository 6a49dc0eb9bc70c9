#include "common/logInit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/files.h"
#include "platform/localTime.h"

std::shared_ptr<platform::LogFile> currentLogFile;
std::mutex currentLogMu;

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
  auto [st, err] = platform::Stat(f);
  return !(err && err->errnum == ENOENT);
}

std::optional<platform::Error> createDir(const std::string& path) {
  if (auto err = platform::MkdirAll(path, 0777)) {
    TLOG(*err);
    return err;
  }
  if (auto err = platform::Chmod(path, kLogDirMode)) {
    TLOG("设置目录权限失败:", *err);
  }
  return std::nullopt;
}

void InitLog(const std::string& path) {
  if (!isExist(path)) {
    if (auto err = createDir(path)) {
      TLOG("创建日志目录失败，日志初始化中止:", *err);
      return;
    }
  }

  auto [file, err] =
      platform::LogFile::Open(platform::JoinPath(path, todaysFileName()));
  if (err) {
    TLOG(*err);
    return;
  }

  std::shared_ptr<platform::LogFile> old;
  {
    std::lock_guard<std::mutex> lock(currentLogMu);
    old = std::exchange(currentLogFile, file);
  }
  if (old) {
    if (auto closeErr = old->Close()) {
      TLOG("关闭旧日志文件句柄失败:", *closeErr);
    }
  }

  platform::Logger& logger = platform::Logger::Process();
  logger.SetOutput(
      std::make_shared<platform::FanOutOutput>(STDOUT_FILENO, file));
  logger.SetPrefix("[norvane-agent-daemon]");
  logger.SetHeader(platform::Logger::Header::kDateTimeLocation);
}
