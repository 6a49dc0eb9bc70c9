#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

/// Replaces the file `path` with one that holds `text`, with the permission
/// bits `mode` whatever the umask: writes a new file beside it, named
/// ".<name>.XXXXXX" (hidden, and never ending as `path` does, so a reader
/// that picks files by their ending skips it), then renames it over `path`.
/// A reader sees the old file or the new one whole, never a part of one. No
/// file is left behind on a failure, and `path` is then as it was. The new
/// file is close-on-exec while open. Not synced to the disk: after a crash
/// of the host the file may hold the previous text.
/// Errors: "open <dir>/.<name>.XXXXXX: ...", "chmod <new>: ...",
/// "write <new>: ...", "close <new>: ...", "rename <new>: ...".
std::optional<Error> ReplaceFile(const std::string& path, std::string_view text,
                                 mode_t mode);

/// ReplaceFile with the text given as `parts`, one after the other, written
/// with writev: a text made of constant pieces and a few values needs no
/// copy into one string first.
std::optional<Error> ReplaceFile(const std::string& path,
                                 std::span<const std::string_view> parts,
                                 mode_t mode);

}  // namespace platform
