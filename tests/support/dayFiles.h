#pragma once

// The day's files of a daemon's log directory checked against the dates
// their lines show.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace tandrel_test {

class Daemon;

inline constexpr std::time_t kSecondsADay = 86400;

/// Sets the modification time of the file at `path` to `t`.
void SetMtime(const std::string& path, std::time_t t);

/// The "YYYY-MM-DD.log" files in the daemon's log directory, sorted.
std::vector<std::string> DayFileNames(const Daemon& d);

/// Whether each line in every day's file of `d` shows in its header the date
/// the file is named after, and whether those files hold, line for line,
/// every line of the daemon's standard output dated a day that has a file
/// (a day whose file the cleanup deleted has nothing to compare). The
/// failure names the first misfiled line, or what was lost or doubled.
::testing::AssertionResult EveryLineInItsDatesFile(const Daemon& d);

}  // namespace tandrel_test
