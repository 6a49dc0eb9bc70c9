#include "platform/replaceFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/eintr.h"
#include "platform/fd.h"

namespace platform {

namespace {

// The template of the new file's name: ".<name>.XXXXXX" in `path`'s
// directory.
std::string tempTemplate(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, nameStart) + "." + path.substr(nameStart) + ".XXXXXX";
}

// Writes all of `text` to `fd`, going on after short writes and
// interruptions; the errno of the failed write, or 0.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n =
        RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return errno;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The new file's part of ReplaceFile, up to the rename: written, given its
// mode and closed.
std::optional<Error> fill(Fd fd, const std::string& name, std::string_view text,
                          mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", name, errno);
  if (const int err = writeAll(fd.get(), text); err != 0) {
    return PathError("write", name, err);
  }
  if (const int err = fd.Reset(); err != 0) {
    return PathError("close", name, err);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> ReplaceFile(const std::string& path, std::string_view text,
                                 mode_t mode) {
  std::string name = tempTemplate(path);
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", name, errno);
  std::optional<Error> err = fill(Fd(fd), name, text, mode);
  if (!err && ::rename(name.c_str(), path.c_str()) != 0) {
    err = PathError("rename", name, errno);
  }
  if (err) ::unlink(name.c_str());
  return err;
}

}  // namespace platform
