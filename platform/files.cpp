/*
 * Wraps POSIX file calls so that a failure comes back as a value naming the operation and the
 * path, and tidies paths as plain text. Each wrapper takes errno right after the failed call, or
 * saves it where another call comes before the error is built. CleanPath and JoinPath never ask
 * the file system, so ".." after a symbolic link may name another place than the kernel would
 * reach.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return PathError("lstat", path, errno);
  }
  return st;
}

std::optional<Error> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, ENOTDIR);
  }

  // Make the parent first. Trailing slashes belong to this element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "a//b/", end is 4 and the slash found is at 2; the next loop backs over the doubled slash,
  // so the recursion gets "a". A slash at 0 means the parent is the root, which is not made.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (auto err = MkdirAll(path.substr(0, parentEnd), mode)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; a directory there is success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
    return PathError("mkdir", path, err);
  }
  return std::nullopt;
}

std::optional<Error> Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return std::nullopt;
}

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // When fdopendir fails the descriptor still belongs to this function, and close may change
    // errno.
    int err = errno;
    ::close(fd);
    return PathError("open", dir, err);
  }

  std::vector<DirEntry> entries;
  int readErr = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      readErr = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems report no type, so the entry itself is examined; if that fails, it counts
    // as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), isDir});
  }
  ::closedir(d);
  if (readErr != 0) return PathError("readdirent", dir, readErr);

  std::sort(
      entries.begin(), entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::optional<Error> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return std::nullopt;
  int rmdirErr = errno;
  // The rmdir's reason only tells more when the name is a directory.
  if (unlinkErr == EISDIR || (unlinkErr == EPERM && rmdirErr != ENOTDIR)) {
    // For a directory that still has entries, this reports "directory not empty" rather than
    // unlink's "is a directory".
    return PathError("remove", path, rmdirErr);
  }
  return PathError("remove", path, unlinkErr);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A rooted path cannot climb above "/": "/a/../../b" drops "a", ignores the second ".." and
      // gives "/b". A relative "../../a" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Without this, the added "/" would turn a relative name into a rooted one.
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

}  // namespace platform
