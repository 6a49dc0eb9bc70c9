#pragma once

// Running a piece of a test in a child process of its own, for code that
// changes process-wide state (signal handlers, the allocator's settings).

#include <functional>
#include <string>

namespace tandrel_test {

/// Runs `body` in a forked child and returns what it reported through a
/// pipe. A child that has not finished after a minute is killed, and the
/// report begins "timed out after: "; one that dies, or exits with a status
/// other than 0, "the child ended abnormally: ".
std::string ReportFromChild(const std::function<std::string()>& body);

}  // namespace tandrel_test
