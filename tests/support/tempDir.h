#pragma once

// Temporary directories: every test's scratch space comes from here.

#include <string>

namespace tandrel_test {

/// Makes a fresh directory "<base>/<prefix>-XXXXXX", where <base> is $TMPDIR
/// or /tmp, and returns its path. Throws when it cannot.
std::string MakeTempDir(const std::string& prefix);

/// Removes `path` with everything below it, making every directory in it
/// writable first, whatever modes a test left behind. Errors are ignored.
void RemoveTree(const std::string& path);

/// A fresh temporary directory, made the working directory for the
/// fixture's life; the previous working directory is restored and the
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

}  // namespace tandrel_test
