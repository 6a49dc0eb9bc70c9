#pragma once

// What the process runner keeps of a child's output.

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace platform {

/// The first `limit` bytes read from a descriptor, kept in pages mapped for
/// them alone. A page takes memory only once a byte lands in it, so an output
/// of any length costs the kept bytes rounded up to whole pages and nothing
/// more: the bytes are read straight into their place, with no buffer in
/// between. What comes past the limit is read and dropped without passing
/// through the process's memory (spliced to /dev/null, or, from the first
/// time splicing fails for any reason, read into a small scrap buffer).
///
/// A buffer made by InlineFirst keeps its first kInlineBytes in the object
/// itself, and maps its pages only when more come: most commands print a
/// line or nothing, and for them a mapping (and the system calls that make
/// and unmap it) would be all cost. Those bytes are then copied into the
/// pages, once, with the first read past them, which goes through a small
/// buffer on the stack (so that an output that ends right there maps
/// nothing); everything after that is read straight into its place.
///
/// Not thread-safe; movable, not copyable. A moved-from buffer is empty and
/// keeps nothing.
class OutputBuffer {
 public:
  /// How many bytes a buffer made by InlineFirst keeps in itself.
  static constexpr size_t kInlineBytes = 128;

  /// An empty buffer that keeps nothing: everything read is dropped.
  OutputBuffer() = default;
  /// An empty buffer that keeps up to `limit` bytes. Maps nothing until the
  /// first byte is kept.
  explicit OutputBuffer(size_t limit) : limit_(limit) {}
  /// An empty buffer that keeps up to `limit` bytes, the first kInlineBytes
  /// of them in itself. Maps nothing until a byte past those is kept.
  static OutputBuffer InlineFirst(size_t limit) {
    OutputBuffer buffer(limit);
    buffer.inlineFirst_ = true;
    return buffer;
  }
  ~OutputBuffer();
  OutputBuffer(OutputBuffer&& other) noexcept;
  OutputBuffer& operator=(OutputBuffer&& other) noexcept;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  /// Reads once from `fd`, a descriptor in blocking mode (a pipe, as the
  /// process runner gives it): into the buffer while it has room, and
  /// dropped once it is full. Returns the number of bytes read, kept or
  /// dropped; 0 at end of file; -1 with errno set when the read fails (EINTR
  /// included, for the caller to retry). Throws std::bad_alloc when the pages
  /// for the kept bytes cannot be mapped.
  ssize_t ReadFrom(int fd);

  /// The bytes kept so far, valid until the buffer changes, moves or goes
  /// away.
  std::string_view view() const {
    return {data_ != nullptr ? data_ : inline_, size_};
  }
  size_t size() const { return size_; }

 private:
  // Reads from `fd` into nowhere.
  ssize_t drop(int fd);
  // Takes `other`'s bytes and descriptors; this buffer holds none.
  void take(OutputBuffer& other) noexcept;
  // Maps the limit's pages and copies the bytes held in the object there.
  // Throws std::bad_alloc when they cannot be mapped.
  void mapPages();

  char* data_ = nullptr;  // limit_ bytes, mapped at the first byte kept there
  size_t size_ = 0;
  size_t limit_ = 0;
  int sink_ = -1;              // /dev/null, opened at the first byte dropped
  bool spliceWorks_ = true;    // false once splice or the open has failed
  bool inlineFirst_ = false;   // the first bytes go to inline_
  char inline_[kInlineBytes];  // the bytes kept while data_ is null
};

}  // namespace platform
