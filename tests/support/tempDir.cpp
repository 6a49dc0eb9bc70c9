#include "support/tempDir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace tandrel_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/tandrel-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) oldCwd_ = cwd;
  if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TempDir::~TempDir() {
  if (!oldCwd_.empty() && ::chdir(oldCwd_.c_str()) != 0) {
    std::perror("chdir back");
  }
  std::error_code ec;
  // Make everything removable again, whatever modes a test left behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(),
                                   std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  char pattern[] = "/tmp/tandrel-capture-XXXXXX";
  int tmp = ::mkostemp(pattern, O_CLOEXEC);
  if (tmp < 0) throw std::runtime_error("mkostemp failed");
  path_ = pattern;
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 10);
  ::dup2(tmp, fd_);
  ::close(tmp);
}

FdCapture::~FdCapture() {
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::unlink(path_.c_str());
}

std::string FdCapture::Read() const { return ReadFile(path_); }

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string TodaysLogName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%d.log", &tm);
  return name;
}

}  // namespace tandrel_test
