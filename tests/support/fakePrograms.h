#pragma once

// Programs for tests that run child programs: fake ones written as small
// shell scripts, and the real ones found through the PATH the test started
// with.

#include <string>

namespace tandrel_test {

/// Writes an executable /bin/sh script at `path`: "#!/bin/sh", a line feed
/// and `body`.
void WriteScript(const std::string& path, const std::string& body);

/// The absolute path of the real program `name`, as `command -v` finds it
/// through the current PATH. Throws when there is none.
std::string RealProgram(const std::string& name);

}  // namespace tandrel_test
