#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

/// Examines `path`, following symbolic links. Error: "stat <path>: ...", with
/// the system's errno in Error::errnum.
Result<struct stat> Stat(const std::string& path);

/// Examines `path` itself, not what a symbolic link points to. Error:
/// "lstat <path>: ...".
Result<struct stat> Lstat(const std::string& path);

/// Creates `path` and any missing parents, each with `mode` less the umask.
/// An existing directory is no error; an existing non-directory is
/// "mkdir <path>: not a directory". Other errors read "mkdir <dir>: ..." for
/// the directory that could not be made.
std::optional<Error> MkdirAll(const std::string& path, mode_t mode);

/// Sets the permission bits of `path`. Error: "chmod <path>: ...".
std::optional<Error> Chmod(const std::string& path, mode_t mode);

/// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself; a symbolic link never is one
};

/// The entries of `dir` without "." and "..", sorted by name in ascending
/// byte order. Errors: "open <dir>: ..." or "readdirent <dir>: ...".
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);

/// Removes the name `path`: unlinks it or, failing that, removes it as an
/// empty directory. A symbolic link is removed, never its target. When both
/// fail the error is the unlink's ("remove <path>: ..."), unless the name is
/// a directory, when it is the rmdir's.
std::optional<Error> Remove(const std::string& path);

/// Joins `dir` and `name` with "/" and normalises the result: repeated
/// slashes fold, "." elements go, ".." removes the element before it, and an
/// empty result is ".". So "./log/" and "x.log" give "log/x.log".
std::string JoinPath(std::string_view dir, std::string_view name);

/// Normalises `path` lexically, as JoinPath does.
std::string CleanPath(std::string_view path);

}  // namespace platform
