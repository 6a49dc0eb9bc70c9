#include "support/logCapture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "common/logInit.h"
#include "support/logLines.h"

namespace tandrel_test {

void ResetProcessLogger() {
  platform::Logger& logger = platform::Logger::Process();
  logger.SetOutput(std::make_shared<platform::FdOutput>(STDERR_FILENO));
  logger.SetPrefix("");
  logger.SetHeader(platform::Logger::Header::kDateTime);
}

std::shared_ptr<platform::LogFile> CurrentLogFile() {
  platform::MutexLock lock(currentLogMu);
  return currentLogFile;
}

void CloseCurrentLogFile() {
  platform::MutexLock lock(currentLogMu);
  if (currentLogFile) currentLogFile->Close();
  currentLogFile.reset();
}

LogCapture::LogCapture(const OutputMaker& makeOutput) {
  fd_ = ::memfd_create("log", MFD_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  ResetProcessLogger();
  platform::Logger::Process().SetOutput(
      makeOutput ? makeOutput(fd_) : std::make_shared<platform::FdOutput>(fd_));
}

LogCapture::~LogCapture() {
  ResetProcessLogger();
  ::close(fd_);
}

std::string LogCapture::Text() const {
  std::string text;
  char buf[4096];
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return text;
}

std::vector<std::string> LogCapture::Messages() const {
  return StderrMessages(Text());
}

}  // namespace tandrel_test
