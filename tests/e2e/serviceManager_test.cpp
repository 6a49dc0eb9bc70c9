// The real daemon under a service manager: a datagram socket the test binds
// stands in for the manager's notification socket (NOTIFY_SOCKET). The daemon
// tells it when it is ready, when it stops, the outcome of each check, and,
// with a watchdog interval, that it is still alive; without NOTIFY_SOCKET it
// sends nothing and wakes no more often, and a socket that cannot be reached
// changes nothing else it does.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/logLines.h"
#include "support/notifySocket.h"
#include "support/procfs.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

constexpr char kReady[] = "READY=1\nSTATUS=waiting for the first agent check";
constexpr char kStoppingNote[] =
    "STOPPING=1\nSTATUS=stopping, waiting for running checks to end";
constexpr char kPing[] = "WATCHDOG=1";
constexpr char kSendFailed[] = "服务管理器通知发送失败: ";
constexpr char kSendRecovered[] = "服务管理器通知已恢复正常";

// The datagrams that come within `window`.
std::vector<NotifySocket::Datagram> collect(NotifySocket& socket,
                                            std::chrono::milliseconds window) {
  std::vector<NotifySocket::Datagram> got;
  const auto end = std::chrono::steady_clock::now() + window;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    auto next = socket.Next(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (next) got.push_back(*next);
  }
  return got;
}

// The next datagram that is not a watchdog ping.
std::optional<NotifySocket::Datagram> nextNote(NotifySocket& socket,
                                               std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto next =
        socket.Next(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
    if (next && next->text != kPing) return next;
  }
  return std::nullopt;
}

// ---- ready, the watchdog's pings, and the stop ----

struct SocketCase {
  const char* name;
  bool path;  // a socket file in the deployment, or an abstract name
};

void PrintTo(const SocketCase& c, std::ostream* os) { *os << c.name; }

class ServiceManagerNotes : public ::testing::TestWithParam<SocketCase> {};

// With WATCHDOG_USEC of two seconds, pings come at least every second.
TEST_P(ServiceManagerNotes, ReadyAfterTheBannerThenPingsThenStopping) {
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
  NotifySocket socket(GetParam().path ? d.Path("notify") : "");
  StartOptions options;
  options.env = {"NOTIFY_SOCKET=" + socket.Name(), "WATCHDOG_USEC=2000000"};
  ASSERT_TRUE(d.Start(options));

  auto ready = socket.Next(kStartUp);
  ASSERT_TRUE(ready) << d.Stdout() << d.Stderr();
  // READY comes from the daemon itself, once the banner is out and SIGTERM
  // is its own.
  EXPECT_EQ(ready->text, kReady);
  EXPECT_EQ(ready->sender, d.pid());
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner}));
  EXPECT_TRUE(d.WaitUntilCaught(SIGTERM, 0s));

  const auto pings = collect(socket, 6s);
  for (const auto& ping : pings) {
    EXPECT_EQ(ping.text, kPing);
    EXPECT_EQ(ping.sender, d.pid());
  }
  // About six; the bounds leave room for a busy machine, not for pings that
  // wait for the 90-second check or for a loop that spins.
  EXPECT_GE(pings.size(), 3u);
  EXPECT_LE(pings.size(), 13u);

  d.Signal(SIGTERM);
  auto stopping = nextNote(socket, kExit);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->text, kStoppingNote);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceManagerNotes,
                         ::testing::Values(SocketCase{"SocketFile", true},
                                           SocketCase{"AbstractSocket", false}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// ---- no pings, and no wake-ups for them ----

struct QuietCase {
  const char* name;
  bool notifySocket;
  std::vector<std::string> env;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class ServiceManagerQuiet : public ::testing::TestWithParam<QuietCase> {};

// Without NOTIFY_SOCKET the watchdog's variables mean nothing, and with
// WATCHDOG_PID naming another process the interval is not the daemon's: it
// sends no ping, and its threads sleep between checks. The log is the plain
// one.
TEST_P(ServiceManagerQuiet, NoPingAndNoWakeup) {
  const QuietCase& c = GetParam();
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
  NotifySocket socket;
  StartOptions options;
  options.env = c.env;
  if (c.notifySocket) options.env.push_back("NOTIFY_SOCKET=" + socket.Name());
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  ASSERT_TRUE(d.WaitUntilCaught(SIGTERM, kStartUp));
  if (c.notifySocket) {
    auto ready = socket.Next(kStartUp);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->text, kReady);
  }
  // Once the start-up is over, nothing wakes the daemon's threads for a
  // while (the first check is 90 seconds away).
  std::this_thread::sleep_for(1s);
  const std::uint64_t before = ContextSwitches(d.pid());
  const auto sent = collect(socket, 3500ms);
  EXPECT_EQ(ContextSwitches(d.pid()), before);
  EXPECT_TRUE(sent.empty()) << sent.front().text;

  d.Signal(SIGTERM);
  if (c.notifySocket) {
    auto stopping = socket.Next(kExit);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->text, kStoppingNote);
  }
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_FALSE(socket.Next(0ms));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceManagerQuiet,
    ::testing::Values(
        QuietCase{"NoNotifySocket", false, {"WATCHDOG_USEC=1000000"}},
        QuietCase{"WatchdogForAnotherProcess",
                  true,
                  {"WATCHDOG_USEC=1000000", "WATCHDOG_PID=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a socket that cannot be reached ----

// Nobody is bound at NOTIFY_SOCKET at first: READY and the pings that follow
// fail, which costs one line. Once the test binds the socket, READY, kept
// pending, gets through at the next wake-up, ahead of that wake-up's ping,
// which costs one more line; the stop is as usual.
TEST(ServiceManagerUnreachable, IsLoggedOnceAndOnceMoreWhenItWorksAgain) {
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
  const std::string path = d.Path("notify");
  StartOptions options;
  options.env = {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=1000000"};
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(3, kStartUp)) << d.Stdout() << d.Stderr();
  const Messages failed = {msg::StartPath(kStartScript), msg::kBanner,
                           kSendFailed + std::string("sendto ") + path +
                               ": no such file or directory"};
  // Several failed pings later, still the one line.
  const std::uint64_t before = ContextSwitches(d.pid());
  std::this_thread::sleep_for(3500ms);
  EXPECT_GT(ContextSwitches(d.pid()), before) << "no ping was even tried";
  EXPECT_EQ(LogMessages(d.Stdout()), failed);

  NotifySocket socket(path);
  auto ready = socket.Next(kStartUp);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->text, kReady);
  auto ping = socket.Next(kStartUp);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->text, kPing);
  ASSERT_TRUE(d.WaitForLines(4, kStartUp)) << d.Stdout();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(d.Stop());
  auto stopping = nextNote(socket, kExit);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->text, kStoppingNote);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  Messages all = failed;
  all.insert(all.end(), {kSendRecovered, msg::kStopping, msg::kExited});
  EXPECT_EQ(LogMessages(d.Stdout()), all);
  EXPECT_EQ(d.Stderr(), "");
}

// ---- READY refused ----

// The service manager's queue is full when the daemon says it is ready, and
// drains two seconds later: READY=1 arrives all the same, from the daemon,
// once there is room, and the log says so once each way. Nothing else
// arrives while the daemon idles.
TEST(ServiceManagerReadyRefused, ReadyArrivesOnceTheQueueDrains) {
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
  NotifySocket socket;
  ASSERT_GT(socket.Fill(), 0);
  StartOptions options;
  options.env = {"NOTIFY_SOCKET=" + socket.Name()};
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(3, kStartUp)) << d.Stdout() << d.Stderr();
  std::this_thread::sleep_for(2s);
  socket.Drain();

  auto ready = nextNote(socket, kStartUp);
  ASSERT_TRUE(ready) << d.Stdout() << d.Stderr();
  EXPECT_EQ(ready->text, kReady);
  EXPECT_EQ(ready->sender, d.pid());
  ASSERT_TRUE(d.WaitForLines(4, kStartUp)) << d.Stdout();
  EXPECT_FALSE(socket.Next(2s));
  ASSERT_TRUE(d.Stop());
  auto stopping = socket.Next(kExit);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->text, kStoppingNote);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      kSendFailed + std::string("sendto ") + socket.Name() +
                          ": resource temporarily unavailable",
                      kSendRecovered, msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
}

// ---- settings that cannot be used ----

struct InvalidCase {
  const char* name;
  std::vector<std::string> env;  // "{socket}" stands for a bound socket
  const char* logged;  // after "服务管理器通知设置无效，已忽略: "
  bool ready;          // whether READY=1 still goes out
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class ServiceManagerInvalidSetting
    : public ::testing::TestWithParam<InvalidCase> {};

// A setting the daemon cannot use costs one line at start-up and that
// setting's service, never the watch over the agent: the daemon runs on and
// stops in order.
TEST_P(ServiceManagerInvalidSetting, IsLoggedAndTheDaemonRunsOn) {
  const InvalidCase& c = GetParam();
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
  NotifySocket socket;
  StartOptions options;
  for (std::string entry : c.env) {
    if (const size_t at = entry.find("{socket}"); at != std::string::npos) {
      entry.replace(at, 8, socket.Name());
    }
    options.env.push_back(entry);
  }
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(3, kStartUp)) << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.WaitUntilCaught(SIGTERM, kStartUp)) << d.Stdout();
  if (c.ready) {
    auto ready = socket.Next(kStartUp);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->text, kReady);
  }
  // No ping comes for an interval that was not taken.
  EXPECT_FALSE(socket.Next(1500ms));
  EXPECT_TRUE(d.Running());
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(
      LogMessages(d.Stdout()),
      (Messages{msg::StartPath(kStartScript),
                std::string("服务管理器通知设置无效，已忽略: ") + c.logged,
                msg::kBanner, msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceManagerInvalidSetting,
    ::testing::Values(
        InvalidCase{"RelativeNotifySocket",
                    {"NOTIFY_SOCKET=notify", "WATCHDOG_USEC=1000000"},
                    "NOTIFY_SOCKET \"notify\": not an absolute path or an "
                    "abstract name",
                    false},
        InvalidCase{"WatchdogUsecNotANumber",
                    {"NOTIFY_SOCKET={socket}", "WATCHDOG_USEC=3min"},
                    "WATCHDOG_USEC \"3min\": not a positive number of "
                    "microseconds",
                    true},
        InvalidCase{"WatchdogUsecZero",
                    {"NOTIFY_SOCKET={socket}", "WATCHDOG_USEC=0"},
                    "WATCHDOG_USEC \"0\": not a positive number of "
                    "microseconds",
                    true},
        InvalidCase{"WatchdogPidNotAProcessId",
                    {"NOTIFY_SOCKET={socket}", "WATCHDOG_USEC=1000000",
                     "WATCHDOG_PID=x"},
                    "WATCHDOG_PID \"x\": not a process id",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a watchdog interval far longer than the checks' ----

class ServiceManagerHugeWatchdog
    : public ::testing::TestWithParam<const char*> {};

// Any unsigned 64-bit WATCHDOG_USEC is taken: half of it is longer than the
// 90 seconds between checks, so the pings ride on the checks' wake-ups. The
// idle daemon neither sends nor wakes meanwhile, and says nothing about it.
// (Under UndefinedBehaviorSanitizer, an overflow in the reckoning would end
// the daemon with a report on standard error.)
TEST_P(ServiceManagerHugeWatchdog, NeitherSpinsNorComplains) {
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
  NotifySocket socket;
  StartOptions options;
  options.env = {"NOTIFY_SOCKET=" + socket.Name(),
                 std::string("WATCHDOG_USEC=") + GetParam()};
  ASSERT_TRUE(d.Start(options));
  auto ready = socket.Next(kStartUp);
  ASSERT_TRUE(ready) << d.Stdout() << d.Stderr();
  EXPECT_EQ(ready->text, kReady);
  ASSERT_TRUE(d.WaitUntilCaught(SIGTERM, kStartUp));
  std::this_thread::sleep_for(1s);
  const std::uint64_t before = ContextSwitches(d.pid());
  const auto sent = collect(socket, 3s);
  EXPECT_EQ(ContextSwitches(d.pid()) - before, 0u);
  EXPECT_EQ(sent.size(), 0u);
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceManagerHugeWatchdog,
                         ::testing::Values("100000000000000000",
                                           "18446744073709551614"),
                         [](const auto& info) {
                           return std::string("Usec") + info.param;
                         });

// ---- a watchdog interval too short to meet ----

// WATCHDOG_USEC=1 (a unit's WatchdogSec=1us) cannot be met; the daemon pings
// every 10 ms rather than spinning: at most one ping per 10 ms of the window
// the test watches, however fast or slow the machine is, and no complaint.
TEST(ServiceManagerTinyWatchdog, PingsNoMoreThanOnceEveryTenMilliseconds) {
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartScript + "\n");
  NotifySocket socket;
  StartOptions options;
  options.env = {"NOTIFY_SOCKET=" + socket.Name(), "WATCHDOG_USEC=1"};
  ASSERT_TRUE(d.Start(options));
  // The heartbeat starts with the scheduler, and its first ping is due 10 ms
  // later: on a slow machine (qemu-user) that is before main, which logs the
  // banner and takes over the signals first, sends READY=1.
  auto ready = nextNote(socket, kStartUp);
  ASSERT_TRUE(ready) << d.Stdout() << d.Stderr();
  EXPECT_EQ(ready->text, kReady);
  ASSERT_TRUE(d.WaitUntilCaught(SIGTERM, kStartUp));

  // Everything sent before `from` is drained; what comes after is counted.
  const auto from = std::chrono::steady_clock::now();
  socket.Drain();
  const auto pings = collect(socket, 2s);
  const auto watched = std::chrono::steady_clock::now() - from;
  for (const auto& ping : pings) EXPECT_EQ(ping.text, kPing);
  EXPECT_GE(pings.size(), 1u);
  EXPECT_LE(pings.size(), static_cast<std::size_t>(watched / 10ms) + 2)
      << "in " << std::chrono::duration<double>(watched).count() << " s";

  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
}

// ---- the outcome of a check ----

struct CheckCase {
  const char* name;
  bool reachable;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ServiceManagerStatus : public ::testing::TestWithParam<CheckCase> {};

// The check's outcome goes to the service manager as STATUS=. With nobody at
// the socket, the check runs and logs just the same, beside the one line
// about the socket.
TEST_P(ServiceManagerStatus, StatusFollowsTheCheck) {
  const bool reachable = GetParam().reachable;
  Daemon d;
  d.WriteStartScript("printf 'agent started'\n");
  NotifySocket socket;
  const std::string nobody =
      "@tandrel-e2e-nobody-" + std::to_string(::getpid());
  StartOptions options;
  options.env = {"NOTIFY_SOCKET=" + (reachable ? socket.Name() : nobody)};
  ASSERT_TRUE(d.Start(options));
  const size_t linesAfterCheck = reachable ? 4 : 5;
  ASSERT_TRUE(d.WaitForLines(linesAfterCheck, kNextCheck))
      << d.Stdout() << d.Stderr();
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  Messages want = {msg::StartPath(kStartScript), msg::kBanner};
  if (!reachable) {
    want.push_back(kSendFailed + std::string("sendto ") + nobody +
                   ": connection refused");
  }
  want.insert(want.end(), {msg::AgentMissing(kStartScript),
                           msg::kStarted + std::string("agent started"),
                           msg::kStopping, msg::kExited});
  EXPECT_EQ(LogMessages(d.Stdout()), want);
  EXPECT_EQ(d.PsCalls().size(), 1u);

  std::vector<std::string> notes;
  while (auto next = socket.Next(0ms)) notes.push_back(next->text);
  if (reachable) {
    EXPECT_EQ(notes,
              (std::vector<std::string>{
                  kReady, "STATUS=agent missing, running the start command",
                  "STATUS=agent was missing, start command succeeded",
                  kStoppingNote}));
  } else {
    EXPECT_TRUE(notes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceManagerStatus,
                         ::testing::Values(CheckCase{"Reachable", true},
                                           CheckCase{"Unreachable", false}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
