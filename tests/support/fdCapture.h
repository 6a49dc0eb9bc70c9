#pragma once

// What a process writes to one of its descriptors, caught in a file.

#include <string>

namespace tandrel_test {

/// Points descriptor `fd` (1 or 2, say) at a fresh temporary file until
/// destroyed, then puts the old descriptor back.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  /// Everything written to the descriptor so far.
  std::string Read() const;

 private:
  int fd_;
  int saved_;
  std::string path_;
};

}  // namespace tandrel_test
