// The real daemon with its standard output or error connected to the journal,
// as a service manager tells it through JOURNAL_STREAM ("<device>:<inode>"
// of that stream): every line it writes there begins with its priority,
// <3> for failures, <4> for warnings and <6> for the rest, and the line
// behind it is the one the day's file gets. A stream the variable does not
// name gets no prefix.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/logLines.h"

namespace {

using namespace tandrel_test;
using Messages = std::vector<std::string>;

// JOURNAL_STREAM's value for the file at `path`, made empty first: the
// daemon's Start opens it with O_TRUNC, which keeps its inode.
std::string journalStreamFor(const std::string& path) {
  WriteFile(path, "");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path;
    return "";
  }
  return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
         std::to_string(st.st_ino);
}

// The priority each line of `text` begins with ("<3>", ...), or the line
// whole behind "NO PRIORITY: ".
std::vector<std::string> priorities(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(text)) {
    const bool prefixed = line.size() >= 3 && line[0] == '<' &&
                          line[1] >= '0' && line[1] <= '7' && line[2] == '>';
    out.push_back(prefixed ? line.substr(0, 3) : "NO PRIORITY: " + line);
  }
  return out;
}

// `text` with the first three characters of every line taken away.
std::string withoutPrefixes(const std::string& text) {
  std::string out;
  for (const std::string& line : SplitLines(text)) {
    out += line.substr(std::min<size_t>(3, line.size())) + "\n";
  }
  return out;
}

// ---- standard output in the journal, through a check ----

struct JournalCase {
  const char* name;
  std::string startBody;
  bool probeFails = false;          // a fake awk, first in PATH, exits with 2
  Messages messages;                // of the day's file
  std::vector<std::string> levels;  // of each line on standard output
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalPriorities : public ::testing::TestWithParam<JournalCase> {};

TEST_P(JournalPriorities, EveryLineCarriesItsEntrysPriority) {
  const JournalCase& c = GetParam();
  Daemon d;
  d.WriteStartScript(c.startBody);
  if (c.probeFails) WriteFile(d.Path("bin/awk"), "#!/bin/sh\nexit 2\n", 0755);
  StartOptions options;
  options.env.push_back(journalStreamFor(d.Path("stdout")));
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.WaitForLines(c.levels.size() - 2, kNextCheck))
      << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.Stop());
  ASSERT_TRUE(ExitedWith(d.WaitExit(kExit), 0)) << d.Stdout() << d.Stderr();

  const std::string out = d.Stdout();
  EXPECT_EQ(priorities(out), c.levels) << out;
  // Behind the prefixes, the day's file line for line; the file has none.
  EXPECT_EQ(withoutPrefixes(out), d.DayFileText());
  EXPECT_EQ(LogMessages(d.DayFileText()), c.messages);
  EXPECT_EQ(d.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalPriorities,
    ::testing::Values(
        // The missing agent is a warning, the start's failure an error.
        JournalCase{"StartFails",
                    "exit 1\n",
                    false,
                    {msg::StartPath(kStartScript), msg::kBanner,
                     msg::AgentMissing(kStartScript),
                     msg::kStartFailed + std::string("exit status 1"),
                     msg::kStopping, msg::kExited},
                    {"<6>", "<6>", "<4>", "<3>", "<6>", "<6>"}},
        // The start's output spans lines: each of them is an entry of the
        // journal's own, and carries the prefix. (The output is logged as it
        // comes: a line feed at its end would add an empty line.)
        JournalCase{
            "StartSucceedsWithOutputOnThreeLines",
            "printf 'agent started\\npid 4242\\nlistening'\n",
            false,
            {msg::StartPath(kStartScript), msg::kBanner,
             msg::AgentMissing(kStartScript),
             msg::kStarted + std::string("agent started\npid 4242\nlistening"),
             msg::kStopping, msg::kExited},
            {"<6>", "<6>", "<4>", "<6>", "<6>", "<6>", "<6>", "<6>"}},
        // The probe's own failure is an error: nobody watches the agent.
        JournalCase{"ProbeFails",
                    "exit 1\n",
                    true,
                    {msg::StartPath(kStartScript), msg::kBanner,
                     msg::kProbeFailed + std::string("exit status 2"),
                     msg::kStopping, msg::kExited},
                    {"<6>", "<6>", "<3>", "<6>", "<6>"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- standard error the journal's stream, standard output not ----

// With JOURNAL_STREAM naming standard error, standard output is some other
// stream (a terminal, a pipe, a file): a check's lines there, warnings and
// errors among them, get no prefix, and are the day's file's lines exactly.
TEST(JournalOnStandardErrorOnly, StandardOutputGetsNoPrefixes) {
  Daemon d;
  d.WriteStartScript("exit 1\n");
  StartOptions options;
  options.env.push_back(journalStreamFor(d.Path("stderr")));
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.WaitForLines(4, kNextCheck)) << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.Stop());
  ASSERT_TRUE(ExitedWith(d.WaitExit(kExit), 0)) << d.Stdout() << d.Stderr();

  const std::string out = d.Stdout();
  EXPECT_EQ(out, d.DayFileText());
  EXPECT_EQ(LogMessages(out),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript),
                      msg::kStartFailed + std::string("exit status 1"),
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
}

// ---- the fatal error on standard error, before the log is set up ----

struct FatalCase {
  const char* name;
  const char* journalStream;  // the stream JOURNAL_STREAM names, or nothing
  const char* prefix;         // on the fatal line
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalIntoTheJournal : public ::testing::TestWithParam<FatalCase> {};

// Without a configuration file the daemon ends before its log is set up, with
// the fatal line on standard error: an error for the journal when it is
// standard error that the journal takes, a plain line otherwise.
TEST_P(FatalIntoTheJournal, MissingConfiguration) {
  const FatalCase& c = GetParam();
  Daemon d;
  std::filesystem::remove_all(d.Path("work/config"));
  StartOptions options;
  const std::string stderrStream = journalStreamFor(d.Path("stderr"));
  const std::string stdoutStream = journalStreamFor(d.Path("stdout"));
  if (c.journalStream == std::string("stderr")) {
    options.env.push_back(stderrStream);
  } else if (c.journalStream == std::string("stdout")) {
    options.env.push_back(stdoutStream);
  } else if (c.journalStream == std::string("garbage")) {
    options.env.push_back("JOURNAL_STREAM=journal");
  }
  ASSERT_TRUE(d.Start(options));
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 1));
  const std::string err = d.Stderr();
  ASSERT_EQ(LineCount(err), 1u) << err;
  EXPECT_TRUE(err.starts_with(c.prefix)) << err;
  const std::string line = err.substr(std::string(c.prefix).size());
  // A plain line begins with its date, "YYYY/MM/DD ...".
  EXPECT_TRUE(!line.empty() && line[0] >= '0' && line[0] <= '9') << err;
  EXPECT_EQ(StderrMessages(line),
            Messages{msg::kFatal + std::string("open "
                                               "./config/"
                                               "application.properties: "
                                               "no such file or directory")});
  EXPECT_EQ(d.Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FatalIntoTheJournal,
    ::testing::Values(FatalCase{"StderrIsTheJournal", "stderr", "<3>"},
                      FatalCase{"StdoutIsTheJournal", "stdout", ""},
                      FatalCase{"MalformedJournalStream", "garbage", ""},
                      FatalCase{"NoJournal", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
