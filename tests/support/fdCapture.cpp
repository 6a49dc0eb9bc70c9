#include "support/fdCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/files.h"

namespace tandrel_test {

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

}  // namespace tandrel_test
