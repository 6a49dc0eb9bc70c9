// The real daemon on a full disk: the day's file stays whole and takes lines
// again once there is room.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// The working directory is a small tmpfs, mounted in a mount namespace of the
// daemon's own (so nothing is left mounted whatever happens), and filled up
// after start-up. The start command's output makes a line longer than any
// room left in the day's file. The line is lost to the file, which stays
// whole; once room comes back, the lines after it land again.
TEST(DiskFull, TheDaysFileStaysWholeAndTakesLinesAgainOnceThereIsRoom) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root, so the daemon on a full "
                    "disk goes untested here (CI runs as root); the cut-back "
                    "of a torn line is still covered without root by "
                    "LogFileTest.ALineCutShortIsTakenBackOffTheFile";
  }
  Daemon d;
  d.WriteStartScript("head -c 6000 /dev/zero | tr '\\0' x\n");
  StartOptions options;
  options.wrapper = {
      RealProgram("unshare"), "--mount", "--propagation", "private", "/bin/sh",
      "-c",
      // Carries the configuration over to the tmpfs that covers the working
      // directory, then becomes the daemon.
      "set -e\n"
      "cp -R config ../config.copy\n"
      "mount -t tmpfs -o size=256k,mode=0755 tandrel-disk \"$PWD\"\n"
      "cd \"$PWD\"\n"
      "cp -R ../config.copy config\n"
      "exec \"$0\" \"$@\"\n"};
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  // The tmpfs, held open: it is reachable only through the daemon, and it
  // stays readable through this descriptor after the daemon has gone.
  const int disk = ::open(("/proc/" + std::to_string(d.pid()) + "/cwd").c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(disk, 0);
  auto readAt = [disk](const std::string& name) {
    return ReadFile("/proc/self/fd/" + std::to_string(disk) + "/" + name);
  };
  const std::string logName =
      "log/" + UtcLogName(*LogLineTime(SplitLines(d.Stdout()).at(0)));
  ASSERT_EQ(readAt(logName), d.Stdout());

  const int fill =
      ::openat(disk, "filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fill, 0);
  const std::string block(4096, 'z');
  while (::write(fill, block.data(), block.size()) > 0) {
  }
  ::close(fill);

  ASSERT_TRUE(d.WaitForLines(4, kNextCheck)) << d.Stdout();
  EXPECT_EQ(d.PsCalls().size(), 1u);
  ASSERT_EQ(::unlinkat(disk, "filler", 0), 0);
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  const std::string out = d.Stdout();
  const std::string bigLine = msg::kStarted + std::string(6000, 'x');
  EXPECT_EQ(LogMessages(out),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript), bigLine, msg::kStopping,
                      msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");

  // The file holds whole lines of standard output, in order: the start-up
  // lines and the stop, but not the long line, whatever else the full disk
  // took.
  const std::string text = readAt(logName);
  ::close(disk);
  const Messages inFile = LogMessages(text);
  ASSERT_GE(inFile.size(), 4u) << text.substr(0, 2000);
  EXPECT_EQ(inFile.front(), msg::StartPath(kStartScript));
  EXPECT_EQ(inFile[1], msg::kBanner);
  EXPECT_EQ(inFile[inFile.size() - 2], msg::kStopping);
  EXPECT_EQ(inFile.back(), msg::kExited);
  EXPECT_EQ(std::count(inFile.begin(), inFile.end(), bigLine), 0);
  const std::vector<std::string> outLines = SplitLines(out);
  std::printf("the day's file kept %zu of %zu lines\n", inFile.size(),
              outLines.size());
  size_t at = 0;
  for (const std::string& line : SplitLines(text)) {
    while (at < outLines.size() && outLines[at] != line) ++at;
    EXPECT_LT(at, outLines.size()) << "not on standard output, or out of "
                                      "order: "
                                   << line.substr(0, 200);
  }
}

}  // namespace
