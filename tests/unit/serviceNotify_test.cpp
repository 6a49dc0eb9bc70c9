// Notifications to a service manager: the socket's name, the datagrams sent
// and their errors, and the watchdog settings, against sockets the test
// binds.

#include "platform/serviceNotify.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/notifySocket.h"
#include "support/procfs.h"
#include "support/scopedEnv.h"
#include "support/tempDir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using tandrel_test::NotifySocket;
using tandrel_test::ScopedEnv;
using tandrel_test::TempDir;

TEST(ServiceNotifierTest, SocketNames) {
  const std::string longest(107, 'a');
  const struct {
    std::string name;
    const char* err;  // empty: accepted
  } cases[] = {
      {"/run/systemd/notify", ""},
      {"@abstract name", ""},
      {"/" + std::string(106, 'a'), ""},
      {"@" + longest, ""},
      {"/" + longest, "longer than 107 bytes"},  // no room for the closing NUL
      {"@" + longest + "a", "longer than 107 bytes"},
      {"run/notify", "not an absolute path or an abstract name"},
      {"", "not an absolute path or an abstract name"},
      {"@", "not an absolute path or an abstract name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ServiceNotifier> notifier = ServiceNotifier::ForSocket(c.name);
    if (*c.err == '\0') {
      ASSERT_TRUE(notifier) << notifier.error().text;
      EXPECT_TRUE(notifier->enabled());
    } else {
      ASSERT_FALSE(notifier);
      EXPECT_EQ(notifier.error().text,
                "NOTIFY_SOCKET \"" + c.name + "\": " + c.err);
    }
  }
}

TEST(ServiceNotifierTest, SendsOneDatagramAndKeepsNoDescriptor) {
  TempDir dir;
  // A path, an abstract name, and the longest abstract name there is.
  for (const std::string& where :
       {dir.path() + "/notify", std::string(), "@" + std::string(107, 'z')}) {
    NotifySocket receiver(where);
    SCOPED_TRACE(receiver.Name());
    Result<ServiceNotifier> notifier =
        ServiceNotifier::ForSocket(receiver.Name());
    ASSERT_TRUE(notifier) << notifier.error().text;
    const std::set<int> before = tandrel_test::OpenDescriptors();
    EXPECT_FALSE(notifier->Send("READY=1\nSTATUS=first"));
    EXPECT_FALSE(notifier->Send("WATCHDOG=1"));
    EXPECT_EQ(tandrel_test::OpenDescriptors(), before);
    auto first = receiver.Next(10s);
    auto second = receiver.Next(10s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text, "READY=1\nSTATUS=first");
    EXPECT_EQ(second->text, "WATCHDOG=1");
    EXPECT_EQ(first->sender, ::getpid());
  }
}

TEST(ServiceNotifierTest, SendErrorsNameTheSocket) {
  TempDir dir;
  tandrel_test::WriteFile("plain-file", "");
  NotifySocket full(dir.path() + "/full");
  ASSERT_GT(full.Fill(), 0);
  const struct {
    std::string name;
    const char* reason;
  } cases[] = {
      {dir.path() + "/nobody", "no such file or directory"},
      {dir.path() + "/plain-file", "connection refused"},
      {"@tandrel-test-nobody-" + std::to_string(::getpid()),
       "connection refused"},
      // Full: an error at once, never a wait.
      {full.Name(), "resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ServiceNotifier> notifier = ServiceNotifier::ForSocket(c.name);
    ASSERT_TRUE(notifier) << notifier.error().text;
    const std::set<int> before = tandrel_test::OpenDescriptors();
    std::optional<Error> err = notifier->Send("WATCHDOG=1");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "sendto " + c.name + ": " + c.reason);
    EXPECT_EQ(tandrel_test::OpenDescriptors(), before);
  }
}

// A status goes out only when it differs from the one sent last through the
// notifier or a copy of it; one that could not be sent goes out next time.
TEST(ServiceNotifierTest, SendsAStatusOnlyWhenItChanged) {
  TempDir dir;
  const std::string where = dir.path() + "/notify";
  Result<ServiceNotifier> notifier = ServiceNotifier::ForSocket(where);
  ASSERT_TRUE(notifier) << notifier.error().text;
  const ServiceNotifier copy = *notifier;

  // Nobody listens yet: the send fails, and nothing counts as sent.
  std::optional<Error> err = notifier->SendStatus("agent running");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "sendto " + where + ": no such file or directory");

  NotifySocket receiver(where);
  for (const char* status : {"agent running", "agent running", "probe failed",
                             "probe failed", "agent running"}) {
    EXPECT_FALSE(notifier->SendStatus(status)) << status;
  }
  EXPECT_FALSE(copy.SendStatus("agent running"));  // the copy remembers too
  EXPECT_FALSE(notifier->Send("WATCHDOG=1"));      // other messages always go

  std::vector<std::string> got;
  while (auto next = receiver.Next(0ms)) got.push_back(next->text);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "STATUS=agent running", "STATUS=probe failed",
                     "STATUS=agent running", "WATCHDOG=1"}));
}

// READY=1 carries the status it is given only while no status has been sent:
// sent late, after a check told its own, it leaves that one standing.
TEST(ServiceNotifierTest, ReadyCarriesItsStatusOnlyWhileNoneWasSent) {
  NotifySocket receiver;
  Result<ServiceNotifier> notifier =
      ServiceNotifier::ForSocket(receiver.Name());
  ASSERT_TRUE(notifier) << notifier.error().text;
  const ServiceNotifier late =
      ServiceNotifier::ForSocket(receiver.Name()).value();

  EXPECT_FALSE(notifier->SendReady("starting"));
  EXPECT_FALSE(notifier->SendStatus("starting"));  // counts as sent
  EXPECT_FALSE(notifier->SendStatus("agent running"));
  EXPECT_FALSE(late.SendStatus("agent running"));
  EXPECT_FALSE(late.SendReady("starting"));

  std::vector<std::string> got;
  while (auto next = receiver.Next(0ms)) got.push_back(next->text);
  EXPECT_EQ(got, (std::vector<std::string>{"READY=1\nSTATUS=starting",
                                           "STATUS=agent running",
                                           "STATUS=agent running", "READY=1"}));

  // Refused: nothing counts as sent, and the next try carries the status.
  ASSERT_GT(receiver.Fill(), 0);
  const ServiceNotifier full =
      ServiceNotifier::ForSocket(receiver.Name()).value();
  std::optional<Error> err = full.SendReady("starting");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text,
            "sendto " + receiver.Name() + ": resource temporarily unavailable");
  receiver.Drain();
  EXPECT_FALSE(full.SendReady("starting"));
  auto next = receiver.Next(0ms);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "READY=1\nSTATUS=starting");
}

TEST(ServiceNotifierTest, NothingToSendToWithoutASocket) {
  ServiceNotifier none;
  EXPECT_FALSE(none.enabled());
  EXPECT_FALSE(none.Send("READY=1"));

  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("NOTIFY_SOCKET", value);
    Result<ServiceNotifier> notifier = NotifierFromEnvironment();
    ASSERT_TRUE(notifier) << notifier.error().text;
    EXPECT_FALSE(notifier->enabled());
  }
  ScopedEnv relative("NOTIFY_SOCKET", "notify");
  Result<ServiceNotifier> bad = NotifierFromEnvironment();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "NOTIFY_SOCKET \"notify\": not an absolute path or an abstract "
            "name");
}

TEST(ServiceNotifierTest, NotifierFromEnvironmentSendsThere) {
  NotifySocket receiver;
  ScopedEnv env("NOTIFY_SOCKET", receiver.Name());
  Result<ServiceNotifier> notifier = NotifierFromEnvironment();
  ASSERT_TRUE(notifier) << notifier.error().text;
  EXPECT_FALSE(notifier->Send("STOPPING=1"));
  auto got = receiver.Next(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "STOPPING=1");
  // Read, never changed: children see it too.
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), receiver.Name().c_str());
}

TEST(WatchdogSettingsTest, IntervalForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  const struct {
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::optional<std::uint64_t> want;
    const char* err;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, ""},
      {std::nullopt, "junk", std::nullopt, ""},  // no interval to check
      {"180000000", std::nullopt, 180000000, ""},
      {"2000000", self, 2000000, ""},
      {"2000000", "", 2000000, ""},
      {"2000000", other, std::nullopt, ""},  // meant for another process
      {"1", std::nullopt, 1, ""},
      // Any unsigned 64-bit count, past the signed range too.
      {"100000000000000000", std::nullopt, 100000000000000000u, ""},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, ""},
      {"18446744073709551614", std::nullopt, 18446744073709551614u, ""},
      {"18446744073709551615", std::nullopt, 18446744073709551615u, ""},
      {"18446744073709551616", std::nullopt, std::nullopt,
       "WATCHDOG_USEC \"18446744073709551616\": not a positive number of "
       "microseconds"},
      {"0", std::nullopt, std::nullopt,
       "WATCHDOG_USEC \"0\": not a positive number of microseconds"},
      {"abc", std::nullopt, std::nullopt,
       "WATCHDOG_USEC \"abc\": not a positive number of microseconds"},
      {"-5", std::nullopt, std::nullopt,
       "WATCHDOG_USEC \"-5\": not a positive number of microseconds"},
      {" 5", std::nullopt, std::nullopt,
       "WATCHDOG_USEC \" 5\": not a positive number of microseconds"},
      {"5s", std::nullopt, std::nullopt,
       "WATCHDOG_USEC \"5s\": not a positive number of microseconds"},
      {"99999999999999999999", std::nullopt, std::nullopt,
       "WATCHDOG_USEC \"99999999999999999999\": not a positive number of "
       "microseconds"},
      {"2000000", "x", std::nullopt, "WATCHDOG_PID \"x\": not a process id"},
      {"2000000", "0", std::nullopt, "WATCHDOG_PID \"0\": not a process id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usec.value_or("(unset)") + " / " +
                 c.pid.value_or("(unset)"));
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    Result<std::optional<std::uint64_t>> interval = WatchdogFromEnvironment();
    if (*c.err == '\0') {
      ASSERT_TRUE(interval) << interval.error().text;
      EXPECT_EQ(*interval, c.want);
    } else {
      ASSERT_FALSE(interval);
      EXPECT_EQ(interval.error().text, c.err);
    }
  }
}

}  // namespace
}  // namespace platform
