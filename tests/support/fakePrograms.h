#pragma once

// Helpers for tests that run child programs: fake programs written as small
// shell scripts, the real ones found through the PATH the test started with,
// and environment changes undone at the end of a scope.

#include <optional>
#include <string>

namespace tandrel_test {

/// Sets the environment variable `name` to `value`, or unsets it for
/// std::nullopt, until destroyed; then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Writes an executable /bin/sh script at `path`: "#!/bin/sh", a line feed
/// and `body`.
void WriteScript(const std::string& path, const std::string& body);

/// The absolute path of the real program `name`, as `command -v` finds it
/// through the current PATH. Throws when there is none.
std::string RealProgram(const std::string& name);

/// Makes the directory `path` (mode 0755). Throws on failure.
void MakeDir(const std::string& path);

/// Makes `link` a symbolic link to `target`. Throws on failure.
void MakeSymlink(const std::string& target, const std::string& link);

}  // namespace tandrel_test
