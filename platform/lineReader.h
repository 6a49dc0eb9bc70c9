#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/fd.h"

namespace platform {

/// Reads a file line by line through a buffer of kBufferSize bytes. A line
/// ends at "\n", and a "\r" directly before that "\n" goes with it; a "\r" on
/// its own ends nothing. The last line needs no "\n", and an empty file has no
/// lines. A line that does not fit the buffer is handed over in pieces of
/// kBufferSize bytes (one less when the last byte of a piece would be "\r",
/// which then starts the next piece), each piece counting as a line.
///
/// Owns its descriptor, which is closed when the reader goes away. Not
/// thread-safe; movable, not copyable; a moved-from reader is not to be read.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  /// Opens `path` read-only and close-on-exec. Error: "open <path>: ...".
  static Result<LineReader> Open(const std::string& path);

  /// The next line without its line ending, or no value at the end of the
  /// file. Error: "read <path>: ..." (for example "is a directory" when the
  /// path names a directory). When a read fails after part of a line was
  /// buffered, that part is handed over first and the error on the next call.
  Result<std::optional<std::string>> ReadLine();

 private:
  LineReader(Fd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  // Reads more bytes behind the buffered ones, moving those to the front
  // first. Sets eof_ or readErr_ when nothing more comes.
  void fill();

  Fd fd_;
  std::string path_;
  std::array<char, kBufferSize> buf_{};
  std::size_t begin_ = 0;  // first buffered byte not yet handed over
  std::size_t end_ = 0;    // one past the last buffered byte
  bool eof_ = false;
  std::optional<Error> readErr_;  // reported once the buffer is drained
};

}  // namespace platform
