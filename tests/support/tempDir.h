#pragma once

#include <string>

namespace tandrel_test {

/// A fresh directory under $TMPDIR (or /tmp), made the working directory for
/// the fixture's life; the previous working directory is restored and the
/// directory removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string oldCwd_;
};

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

/// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

/// Writes `content` to `path`, replacing it, with mode `mode`.
void WriteFile(const std::string& path, const std::string& content,
               int mode = 0644);

/// Today's log file name, "YYYY-MM-DD.log", by the local date.
std::string TodaysLogName();

}  // namespace tandrel_test
