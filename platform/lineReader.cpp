#include "platform/lineReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/eintr.h"

namespace platform {

Result<LineReader> LineReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  return LineReader(Fd(fd), path);
}

void LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const ssize_t n = RetryOnEintr([&] {
    return ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
  });
  if (n > 0) {
    end_ += static_cast<std::size_t>(n);
  } else if (n == 0) {
    eof_ = true;
  } else {
    readErr_ = PathError("read", path_, errno);
  }
}

Result<std::optional<std::string>> LineReader::ReadLine() {
  // The bytes from begin_ up to scanned hold no "\n".
  std::size_t scanned = begin_;
  for (;;) {
    const char* nl = static_cast<const char*>(
        std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (nl != nullptr) {
      std::size_t stop = static_cast<std::size_t>(nl - buf_.data());
      std::size_t cut = stop;
      if (cut > begin_ && buf_[cut - 1] == '\r') --cut;
      std::string line(buf_.data() + begin_, cut - begin_);
      begin_ = stop + 1;
      return line;
    }
    if (end_ - begin_ == buf_.size()) {
      // A full buffer without "\n": hand it over as a piece. A "\r" in the
      // last place may belong to a "\r\n" that has not been read yet, so it
      // stays for the next piece.
      std::size_t cut = end_;
      if (buf_[cut - 1] == '\r') --cut;
      std::string piece(buf_.data() + begin_, cut - begin_);
      begin_ = cut;
      return piece;
    }
    if (eof_ || readErr_) {
      if (end_ > begin_) {
        std::string last(buf_.data() + begin_, end_ - begin_);
        begin_ = end_;
        return last;
      }
      if (readErr_) return *readErr_;
      return std::nullopt;
    }
    const std::size_t known = end_ - begin_;  // fill() moves them to the front
    fill();
    scanned = begin_ + known;
  }
}

}  // namespace platform
