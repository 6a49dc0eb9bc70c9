#include "platform/replaceFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/eintr.h"
#include "platform/fd.h"

namespace platform {

namespace {

// The template of the new file's name, ".<name>.XXXXXX" in `path`'s
// directory, with its null byte, into `out`, which has room for
// path.size() + 9 characters.
void putTempTemplate(const std::string& path, char* out) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::memcpy(out, path.data(), nameStart);
  out += nameStart;
  *out++ = '.';
  std::memcpy(out, path.data() + nameStart, path.size() - nameStart);
  out += path.size() - nameStart;
  std::memcpy(out, ".XXXXXX", 8);
}

// Writes all of `parts` to `fd`, in order, going on after short writes and
// interruptions; the errno of the failed write, or 0.
int writeAll(int fd, std::span<const std::string_view> parts) {
  // Up to this many parts a call; more than a metrics file has.
  constexpr std::size_t kBatch = 64;
  std::size_t i = 0;  // the next byte to write is parts[i][offset]
  std::size_t offset = 0;
  while (i < parts.size()) {
    iovec iov[kBatch];
    std::size_t count = 0;
    for (std::size_t j = i; j < parts.size() && count < kBatch; ++j) {
      const std::string_view p = parts[j].substr(j == i ? offset : 0);
      iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    const ssize_t n = RetryOnEintr(
        [&] { return ::writev(fd, iov, static_cast<int>(count)); });
    if (n < 0) return errno;
    // Past what was written: whole parts, then into the part it stopped in.
    auto left = static_cast<std::size_t>(n);
    while (i < parts.size() && left >= parts[i].size() - offset) {
      left -= parts[i].size() - offset;
      ++i;
      offset = 0;
    }
    offset += left;
  }
  return 0;
}

// The new file's part of ReplaceFile, up to the rename: written, given its
// mode and closed.
std::optional<Error> fill(Fd fd, std::string_view name,
                          std::span<const std::string_view> parts,
                          mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", name, errno);
  if (const int err = writeAll(fd.get(), parts); err != 0) {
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
  return ReplaceFile(path, std::span<const std::string_view>(&text, 1), mode);
}

std::optional<Error> ReplaceFile(const std::string& path,
                                 std::span<const std::string_view> parts,
                                 mode_t mode) {
  // The new file's name, on the stack unless the path is too long for it:
  // a write that goes well allocates nothing.
  char stackName[256];
  std::string heapName;
  const size_t nameSize = path.size() + 9;
  char* name = stackName;
  if (nameSize > sizeof stackName) {
    heapName.resize(nameSize);
    name = heapName.data();
  }
  putTempTemplate(path, name);
  // The name as the errors give it: all of it, as the path is.
  const std::string_view nameText(name, nameSize - 1);
  const int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) return PathError("open", nameText, errno);
  std::optional<Error> err = fill(Fd(fd), nameText, parts, mode);
  if (!err && ::rename(name, path.c_str()) != 0) {
    err = PathError("rename", nameText, errno);
  }
  if (err) ::unlink(name);
  return err;
}

}  // namespace platform
