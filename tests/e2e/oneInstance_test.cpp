// One daemon per working directory: a second one started where one already
// runs stops at start-up with one line on standard error, touching nothing of
// the first one's; the guard goes with the first daemon however it ends,
// even while a process it started lives on; and where no lock can be had at
// all, the daemon says so and watches the agent unguarded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/sanitizer.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

// Every file under the daemon's log directory, with its content.
std::vector<std::pair<std::string, std::string>> logDirectory(const Daemon& d) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(d.Path("work/log"), ec)) {
    files.emplace_back(e.path().filename().string(),
                       ReadFile(e.path().string()));
  }
  return files;
}

std::string alreadyRunning(const Daemon& d) {
  return msg::kFatal +
         std::string(
             "another tandrel is already running in the working directory ") +
         std::filesystem::canonical(d.Path("work")).string();
}

// Starts a daemon beside `first`, in its working directory, and checks that
// it runs: its banner, then an orderly stop.
void expectRunsBeside(const Daemon& first, const std::string& name) {
  Daemon next(first, name);
  ASSERT_TRUE(next.Start());
  EXPECT_TRUE(next.WaitForLines(2, kStartUp)) << next.Stdout() << next.Stderr();
  ASSERT_TRUE(next.Stop());
  EXPECT_TRUE(ExitedWith(next.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(next.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(next.Stderr(), "");
}

TEST(OneInstance, ASecondDaemonInTheSameDirectoryStopsAtStartUp) {
  Daemon first;
  first.WriteConfig("startPath=sh ../start.sh\n");
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(first.WaitForLines(2, kStartUp)) << first.Stderr();
  // Each line reaches standard output first and the day's file a moment
  // later: wait for the file to hold the banner too before taking it.
  ASSERT_TRUE(
      WaitFor([&] { return first.DayFileText() == first.Stdout(); }, kStartUp))
      << first.DayFileText();
  const std::string firstOut = first.Stdout();
  const auto firstLogs = logDirectory(first);
  ASSERT_EQ(firstLogs.size(), 1u);

  Daemon second(first, "second");
  ASSERT_TRUE(second.Start());
  EXPECT_TRUE(ExitedWith(second.WaitExit(kExit), 1));
  EXPECT_EQ(StderrMessages(second.Stderr()), Messages{alreadyRunning(first)});
  EXPECT_EQ(second.Stdout(), "");
  // Nothing of the first one's changed, and it runs on.
  EXPECT_EQ(first.Stdout(), firstOut);
  EXPECT_EQ(logDirectory(first), firstLogs);
  EXPECT_TRUE(first.Running());

  // A daemon that dies without a word leaves no lock behind.
  first.Signal(SIGKILL);
  EXPECT_TRUE(KilledBy(first.WaitExit(kExit), SIGKILL));
  expectRunsBeside(first, "third");
}

// The start command leaves the agent running in the background with the
// command's own descriptors. The first daemon is killed while that agent
// lives; a new daemon starts all the same, since no descriptor of the lock
// reached the agent.
TEST(OneInstance, TheGuardDoesNotOutliveADaemonWhoseAgentLivesOn) {
  Daemon first;
  first.WriteStartScript(
      "sleep 100000 &\necho $! >../agent.pid\nprintf started\n");
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(first.Path("agent.pid")).ends_with("\n"); },
              kNextCheck))
      << first.Stdout() << first.Stderr();
  const pid_t agent = std::stoi(ReadFile(first.Path("agent.pid")));
  struct KillAgent {
    pid_t pid;
    ~KillAgent() { ::kill(pid, SIGKILL); }
  } killAgent{agent};

  first.Signal(SIGKILL);
  EXPECT_TRUE(KilledBy(first.WaitExit(kExit), SIGKILL));
  ASSERT_EQ(::kill(agent, 0), 0) << "the agent died with the daemon";
  // Its descriptors are those of the start command: none is the working
  // directory.
  const std::string work = std::filesystem::canonical(first.Path("work"));
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(agent) + "/fd", ec)) {
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec).string(), work)
        << fd.path();
  }
  expectRunsBeside(first, "second");
}

// The working directory lies on a file system without locks: flock fails
// with ENOLCK (a library preloaded into the daemon makes it so). Refusing to
// start would leave the agent unwatched, so the daemon logs that it runs
// unguarded, then checks, starts the agent and stops in order as usual.
TEST(OneInstance, WithoutLocksTheDaemonSaysSoAndWatchesUnguarded) {
  if (::testing::AssertionResult can = CanPreload(); !can) {
    GTEST_SKIP() << can.message();
  }
  Daemon d;
  d.WriteStartScript("printf started\n");
  StartOptions options;
  options.env = {std::string("LD_PRELOAD=") + TANDREL_NO_FLOCK_LIB};
  // The AddressSanitizer runtime wants to be the first library loaded; the
  // preloaded one comes before it, and needs it no less.
  if (kAddressSanitizer) {
    options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  }
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(3, kStartUp)) << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.WaitForLines(5, kNextCheck)) << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out),
            (Messages{msg::StartPath(kStartScript),
                      "无法锁定工作目录，单实例保护未启用: flock .: no locks "
                      "available",
                      msg::kBanner, msg::AgentMissing(kStartScript),
                      msg::kStarted + std::string("started"), msg::kStopping,
                      msg::kExited}));
  EXPECT_EQ(d.DayFileText(), out);
  EXPECT_EQ(d.Stderr(), "");
}

}  // namespace
