#pragma once

// Reading, writing and listing files, and splitting their text into lines.

#include <string>
#include <vector>

namespace tandrel_test {

/// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

/// Writes `content` to `path`, replacing it, with mode `mode`.
void WriteFile(const std::string& path, const std::string& content,
               int mode = 0644);

/// Makes the directory `path` (mode 0755). Throws on failure.
void MakeDir(const std::string& path);

/// Makes `link` a symbolic link to `target`. Throws on failure.
void MakeSymlink(const std::string& target, const std::string& link);

/// The names in the directory `dir`, sorted; none when it cannot be read.
std::vector<std::string> DirectoryNames(const std::string& dir);

/// The lines of `text`, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);

/// The number of whole lines (line feeds) in `text`.
size_t LineCount(const std::string& text);

}  // namespace tandrel_test
