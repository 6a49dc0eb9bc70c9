// The real daemon in a deployment of its own: start-up, the fatal guard, the
// stop on SIGINT and SIGTERM, and the agent check as the scheduler runs it.
// The cases that wait for the first check take about 90 seconds each; they
// are independent and run side by side under ctest -j.

#include "support/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tempDir.h"

namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;
using tandrel_test::Daemon;
using tandrel_test::ExitedWith;
using tandrel_test::LogLineTime;
using tandrel_test::LogMessages;
using tandrel_test::ReadFile;
using tandrel_test::SplitLines;
using tandrel_test::StderrMessages;
using tandrel_test::UtcLogName;
using tandrel_test::WriteFile;

constexpr char kBanner[] =
    "Tandrel started successfully. v1.3 . "
    "Watchdog for norvane-agent-release; stop it with Ctrl-C.";
constexpr char kStopping[] = "收到退出信号，正在停止定时任务...";
constexpr char kExited[] = "Tandrel 已安全退出。";
constexpr char kAgentMissing[] =
    "检测到norvane-agent-release进程不存在，开始唤醒执行脚本:  ";
constexpr char kAgentLine[] =
    "root      4242     1  0 10:00 ?        00:00:00 norvane-agent-release "
    "--serve\n";

constexpr auto kStartUp = 30s;      // to the banner, on a busy machine
constexpr auto kFirstCheck = 150s;  // the check is due 89-90 s after start
constexpr auto kExit = 30s;

std::string startPathLine(const std::string& command) {
  return "Agent startPath---------" + command;
}

// The names in the daemon's log directory.
std::vector<std::string> logFiles(const Daemon& d) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(d.Path("work/log"), ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// ---- the fatal guard ----

struct FatalCase {
  const char* name;
  bool configIsDirectory;
  std::string message;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalGuard : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalGuard, UnreadableConfigEndsWithOneLineOnStderr) {
  Daemon d;
  std::filesystem::remove(d.Path("work/config"));
  if (GetParam().configIsDirectory) {
    std::filesystem::create_directories(
        d.Path("work/config/application.properties"));
  }
  ASSERT_TRUE(d.Start());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 1));
  EXPECT_EQ(StderrMessages(d.Stderr()), Messages{GetParam().message});
  EXPECT_EQ(d.Stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(d.Path("work/log")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FatalGuard,
    ::testing::Values(
        FatalCase{"NoConfigFile", false,
                  "程序发生致命错误，即将退出: open "
                  "./config/application.properties: no such file or "
                  "directory"},
        FatalCase{"ConfigIsADirectory", true,
                  "程序发生致命错误，即将退出: read "
                  "./config/application.properties: is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- start-up and an orderly stop ----

struct StopCase {
  const char* name;
  std::string config;
  std::string startPath;  // as the daemon should log it
  int signal;
  bool sigintIgnoredAtStart;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class OrderlyStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(OrderlyStop, LogsStartUpThenStopsOnTheSignal) {
  const StopCase& c = GetParam();
  Daemon d;
  d.WriteConfig(c.config);
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(d.Start(c.sigintIgnoredAtStart));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stdout() << d.Stderr();
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(d.WaitUntilCaught(c.signal, kStartUp));
  d.Signal(c.signal);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out), (Messages{startPathLine(c.startPath), kBanner,
                                        kStopping, kExited}));
  EXPECT_EQ(d.Stderr(), "");
  // The first line's time is UTC, as TZ says, and lies within the start-up.
  const auto first = LogLineTime(SplitLines(out).at(0));
  ASSERT_TRUE(first);
  EXPECT_GE(*first, before);
  EXPECT_LE(*first, after);
  // The day's file holds exactly what standard output got.
  ASSERT_EQ(logFiles(d), std::vector<std::string>{UtcLogName(*first)});
  EXPECT_EQ(ReadFile(d.Path("work/log/" + UtcLogName(*first))), out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderlyStop,
    ::testing::Values(StopCase{"SigtermWithAConfiguredCommand",
                               "# deployment\n  startPath =  echo  hi \n",
                               "echo  hi", SIGTERM, false},
                      StopCase{"SigintWithTheDefaultCommand", "",
                               "sh ../start.sh", SIGINT, false},
                      StopCase{"SigintIgnoredAtStartIsStillDelivered",
                               "startPath=sh ../start.sh\n", "sh ../start.sh",
                               SIGINT, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the agent check, 90 seconds after start ----

// The first call of the probe's ps, against the banner's time: 90 s after the
// scheduler's start cut to the second, give or take the whole-second headers.
void expectFirstCheckOnTime(const Daemon& d) {
  const auto banner = LogLineTime(SplitLines(d.Stdout()).at(1));
  ASSERT_TRUE(banner);
  const std::vector<std::time_t> calls = d.PsCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_GE(calls[0] - *banner, 89);
  EXPECT_LE(calls[0] - *banner, 91);
}

TEST(AgentCheck, RunsTheStartCommandWhenNoAgentRuns) {
  Daemon d;
  d.WriteConfig("startPath=sh ../start.sh\n");
  WriteFile(d.Path("start.sh"), "touch ../started\nprintf 'agent started'\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(4, kFirstCheck)) << d.Stdout() << d.Stderr();
  expectFirstCheckOnTime(d);
  EXPECT_TRUE(std::filesystem::exists(d.Path("started")));
  d.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{startPathLine("sh ../start.sh"), kBanner,
                      kAgentMissing + std::string("sh ../start.sh"),
                      "唤醒完成:  agent started", kStopping, kExited}));
  EXPECT_EQ(d.PsCalls().size(), 1u);
}

TEST(AgentCheck, IsSilentWhileTheAgentRuns) {
  Daemon d;
  d.WriteConfig("startPath=sh ../start.sh\n");
  WriteFile(d.Path("start.sh"), "touch ../started\n");
  d.SetProcessTable(kAgentLine);
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(2, kStartUp));
  ASSERT_TRUE(
      Daemon::WaitFor([&] { return !d.PsCalls().empty(); }, kFirstCheck));
  expectFirstCheckOnTime(d);
  // The stop waits for the check run that has just probed, so whatever that
  // run logs lands before the exit line.
  ASSERT_TRUE(d.WaitUntilCaught(SIGTERM, kStartUp));
  d.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()), (Messages{startPathLine("sh ../start.sh"),
                                               kBanner, kStopping, kExited}));
  EXPECT_FALSE(std::filesystem::exists(d.Path("started")));
}

// A stop waits, without a limit, for the start command still running, and a
// second signal during that wait changes nothing.
TEST(AgentCheck, StopWaitsForTheRunningStartCommand) {
  Daemon d;
  d.WriteConfig("startPath=sh ../start.sh\n");
  // The command holds until the test removes ../hold (or the whole
  // deployment).
  WriteFile(d.Path("hold"), "");
  WriteFile(d.Path("start.sh"),
            "touch ../started\n"
            "while [ -e ../hold ]; do sleep 0.1; done\n"
            "printf done\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(Daemon::WaitFor(
      [&] { return std::filesystem::exists(d.Path("started")); }, kFirstCheck))
      << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.WaitUntilCaught(SIGTERM, kStartUp));
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitForLines(4, kExit)) << d.Stdout();
  d.Signal(SIGINT);
  ASSERT_TRUE(d.WaitUntilDelivered(SIGINT, kExit));
  EXPECT_TRUE(d.Running());
  EXPECT_EQ(
      LogMessages(d.Stdout()),
      (Messages{startPathLine("sh ../start.sh"), kBanner,
                kAgentMissing + std::string("sh ../start.sh"), kStopping}));

  std::filesystem::remove(d.Path("hold"));
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{startPathLine("sh ../start.sh"), kBanner,
                      kAgentMissing + std::string("sh ../start.sh"), kStopping,
                      "唤醒完成:  done", kExited}));
}

}  // namespace
