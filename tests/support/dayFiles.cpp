/*
 * Checks a daemon's dated log files against its standard output. DayFileNames picks the files by
 * name, and EveryLineInItsDatesFile parses each one, stopping at the first entry whose date does
 * not give that file's name. What remains is compared with the stdout entries of the same days.
 */
#include "support/dayFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "support/daemon.h"
#include "support/files.h"
#include "support/logLines.h"

namespace tandrel_test {

void SetMtime(const std::string& path, std::time_t t) {
  // UTIME_OMIT leaves the access time untouched; only the modification time changes.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

namespace {

// "YYYY/MM/DD" as a day's file names it.
std::string fileOf(const std::string& headerDate) {
  std::string name = headerDate;
  std::replace(name.begin(), name.end(), '/', '-');
  return name + ".log";
}

}  // namespace

std::vector<std::string> DayFileNames(const Daemon& d) {
  static const std::regex dated(R"(\d{4}-\d\d-\d\d\.log)");
  std::vector<std::string> names;
  for (const std::string& name : d.LogNames()) {
    // regex_match needs the whole name to fit, so 2024-01-02.log.1 is left out.
    if (std::regex_match(name, dated)) names.push_back(name);
  }
  return names;
}

::testing::AssertionResult EveryLineInItsDatesFile(const Daemon& d) {
  const std::vector<std::string> files = DayFileNames(d);
  const std::set<std::string> have(files.begin(), files.end());
  std::multiset<std::string> inFiles, onStdout;
  for (const std::string& name : files) {
    const std::string text = ReadFile(d.Path("work/log/" + name));
    for (const LogEntry& e : ParseLog(text, kDaemonLog)) {
      if (!e.headed || fileOf(e.date) != name) {
        return ::testing::AssertionFailure() << "in " << name << ": " << e.raw;
      }
      inFiles.insert(e.raw);
    }
  }
  for (const LogEntry& e : ParseLog(d.Stdout(), kDaemonLog)) {
    // An entry without a header has no date to look up, so it is skipped here, though in a file it
    // fails the check.
    if (e.headed && have.count(fileOf(e.date)) != 0) onStdout.insert(e.raw);
  }
  if (inFiles != onStdout) {
    std::vector<std::string> lost, extra;
    // Multisets are sorted, as set_difference requires, and counts matter: a line twice on stdout
    // but once in its file is listed once as lost.
    std::set_difference(onStdout.begin(), onStdout.end(), inFiles.begin(),
                        inFiles.end(), std::back_inserter(lost));
    std::set_difference(inFiles.begin(), inFiles.end(), onStdout.begin(),
                        onStdout.end(), std::back_inserter(extra));
    auto failure = ::testing::AssertionFailure();
    for (const std::string& l : lost) failure << "\nnot in its file: " << l;
    for (const std::string& l : extra) failure << "\nnot on stdout: " << l;
    return failure;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tandrel_test
