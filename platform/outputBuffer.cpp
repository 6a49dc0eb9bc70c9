#include "platform/outputBuffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace platform {

namespace {

// The most one splice asks for: more than a pipe holds (64 KiB unless it was
// enlarged), so that one call takes whatever is there.
constexpr size_t kSpliceChunk = 1024 * 1024;

}  // namespace

OutputBuffer::~OutputBuffer() {
  if (data_ != nullptr) ::munmap(data_, limit_);
  if (sink_ >= 0) ::close(sink_);
}

void OutputBuffer::take(OutputBuffer& other) noexcept {
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  limit_ = std::exchange(other.limit_, 0);
  sink_ = std::exchange(other.sink_, -1);
  spliceWorks_ = std::exchange(other.spliceWorks_, true);
  inlineFirst_ = std::exchange(other.inlineFirst_, false);
  if (data_ == nullptr) std::memcpy(inline_, other.inline_, size_);
}

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept { take(other); }

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& other) noexcept {
  if (this != &other) {
    OutputBuffer gone(std::move(*this));
    take(other);
  }
  return *this;
}

void OutputBuffer::mapPages() {
  // Anonymous pages cost nothing until written, so the whole limit is
  // mapped at once and the buffer never moves or grows.
  void* pages = ::mmap(nullptr, limit_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(pages);
  std::memcpy(data_, inline_, size_);
}

ssize_t OutputBuffer::ReadFrom(int fd) {
  if (size_ == limit_) return drop(fd);
  if (data_ == nullptr) {
    const size_t inlineLimit =
        inlineFirst_ ? std::min(limit_, kInlineBytes) : 0;
    if (size_ < inlineLimit) {
      const ssize_t n = ::read(fd, inline_ + size_, inlineLimit - size_);
      if (n > 0) size_ += static_cast<size_t>(n);
      return n;
    }
    if (inlineLimit > 0) {
      // The bytes kept in the object fill it. Whether more come is seen
      // through a small buffer first, so that an output that ends right there
      // maps nothing.
      char next[256];
      const ssize_t n = ::read(fd, next, std::min(sizeof next, limit_ - size_));
      if (n <= 0) return n;
      mapPages();
      std::memcpy(data_ + size_, next, static_cast<size_t>(n));
      size_ += static_cast<size_t>(n);
      return n;
    }
    mapPages();
  }
  const ssize_t n = ::read(fd, data_ + size_, limit_ - size_);
  if (n > 0) size_ += static_cast<size_t>(n);
  return n;
}

ssize_t OutputBuffer::drop(int fd) {
  if (spliceWorks_ && sink_ < 0) {
    sink_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    spliceWorks_ = sink_ >= 0;
  }
  if (spliceWorks_) {
    const ssize_t n = ::splice(fd, nullptr, sink_, nullptr, kSpliceChunk, 0);
    if (n >= 0 || errno == EINTR) return n;
    // A descriptor that cannot be spliced from (EINVAL), or a sandbox that
    // refuses the call (EPERM, ENOSYS, or whatever its policy answers): the
    // rest is read and dropped instead. Ending here would close the pipe,
    // and the writer's next write would kill it with SIGPIPE.
    spliceWorks_ = false;
  }
  // A buffer small enough to sit in the stack's pages already in use.
  char scrap[256];
  return ::read(fd, scrap, sizeof scrap);
}

}  // namespace platform
