// The real daemon with a `bash` that crashes: each check logs the failed
// probe, and the next one runs on time.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/fakePrograms.h"
#include "support/files.h"
#include "support/logLines.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

// A `bash` first in PATH that dies of SIGSEGV the first time and of SIGABRT
// after, leaving no core. Each check logs the failed probe and starts
// nothing; the next one runs on time.
TEST(CrashingBash, EachCheckLogsItsSignalAndTheNextCheckRuns) {
  Daemon d;
  d.WriteStartScript("touch ../started\n");
  WriteScript(d.Path("bin/bash"),
              "echo \"$*\" >> '" + d.Path("bash-calls") + "'\n" + "if [ -e '" +
                  d.Path("crashed") + "' ]; then sig=ABRT\n" + "else touch '" +
                  d.Path("crashed") + "'; sig=SEGV; fi\n" +
                  // A limit of one byte leaves no core, whether cores go to
                  // a file or to a program.
                  "exec prlimit --core=1:1 /bin/sh -c \"kill -$sig \\$\\$\"\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  ASSERT_TRUE(d.WaitForLines(3, kNextCheck)) << d.Stdout();
  ASSERT_TRUE(d.WaitForLines(4, kNextCheck)) << d.Stdout();
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  const std::string out = d.Stdout();
  EXPECT_EQ(
      LogMessages(out),
      (Messages{msg::StartPath(kStartScript), msg::kBanner,
                msg::kProbeFailed + std::string("signal: segmentation fault"),
                msg::kProbeFailed + std::string("signal: aborted"),
                msg::kStopping, msg::kExited}));
  const std::vector<std::string> lines = SplitLines(out);
  const auto first = LogLineTime(lines.at(2));
  const auto second = LogLineTime(lines.at(3));
  ASSERT_TRUE(first && second);
  // 90 s apart, as far as whole-second headers and a busy machine (which can
  // delay either check's line) let the times tell.
  EXPECT_GE(*second - *first, 90 - kLateOnABusyMachine);
  EXPECT_LE(*second - *first, 90 + kLateOnABusyMachine);
  const std::string probe =
      "-c ps -ef|grep norvane-agent-release|grep -v grep|awk '{printf $2}'\n";
  EXPECT_EQ(ReadFile(d.Path("bash-calls")), probe + probe);
  EXPECT_TRUE(d.PsCalls().empty());
  EXPECT_FALSE(std::filesystem::exists(d.Path("started")));
  EXPECT_EQ(d.DayFileText(), out);
}

}  // namespace
