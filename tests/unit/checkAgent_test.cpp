// The agent check job, run directly against fake process tables: a fake `ps`
// (or fake `awk`) in a PATH of its own, next to the real bash, grep and awk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TandrelApplication.h"
#include "metrics/metrics.h"
#include "platform/logger.h"
#include "platform/serviceNotify.h"
#include "support/fakePrograms.h"
#include "support/files.h"
#include "support/logCapture.h"
#include "support/logLines.h"
#include "support/messages.h"
#include "support/metricSamples.h"
#include "support/notifySocket.h"
#include "support/scopedEnv.h"
#include "support/tempDir.h"
#include "support/waitFor.h"

namespace {

using tandrel_test::MakeDir;
using tandrel_test::ReadFile;
using tandrel_test::RealProgram;
using tandrel_test::ScopedEnv;
using tandrel_test::TempDir;
using tandrel_test::WriteScript;

constexpr char kProbe[] =
    "ps -ef|grep norvane-agent-release|grep -v grep|awk '{printf $2}'";
// The messages as headerless() shows them.
const std::string kMissing =
    std::string("@ ") + tandrel_test::msg::kAgentMissing;
const std::string kProbeErr =
    std::string("@ ") + tandrel_test::msg::kProbeFailed;
const std::string kStarted = std::string("@ ") + tandrel_test::msg::kStarted;
const std::string kStartFailed =
    std::string("@ ") + tandrel_test::msg::kStartFailed;

constexpr char kPsHeader[] = "UID PID PPID C STIME TTY TIME CMD\n";
constexpr char kPsOthers[] =
    "root 1 0 0 10:00 ? 00:00:00 /sbin/init\n"
    "root 310 1 0 10:00 ? 00:00:01 /usr/sbin/sshd -D\n";
constexpr char kPsAgent[] =
    "app 4242 1 0 10:01 ? 00:03:10 ./norvane-agent-release --port 9000\n";

// The log of one test, read back with each entry's "YYYY/MM/DD HH:MM:SS "
// header turned into "@ ", one element per line. Lines that a value carried
// into the entry have no header and stay as they are.
std::vector<std::string> headerless(const std::string& log) {
  std::vector<std::string> lines;
  for (const auto& entry :
       tandrel_test::ParseLog(log, tandrel_test::kPlainLog)) {
    std::string text = (entry.headed ? "@ " : "") + entry.message;
    for (size_t end; (end = text.find('\n')) != std::string::npos;) {
      lines.push_back(text.substr(0, end));
      text.erase(0, end + 1);
    }
    lines.push_back(text);
  }
  return lines;
}

// Runs the job in a fresh working directory whose PATH holds only bin/, with
// the process logger caught in its default header form.
class CheckAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = {{"bash", RealProgram("bash")},
             {"grep", RealProgram("grep")},
             {"awk", RealProgram("awk")},
             {"ps", RealProgram("ps")}};
    MakeDir("bin");
    path_.emplace("PATH", dir_.path() + "/bin");
    savedStartPath_ = startPath;
    savedServiceManager_ = serviceManager;
    log_.emplace();
  }

  void TearDown() override {
    log_.reset();
    startPath = savedStartPath_;
    serviceManager = savedServiceManager_;
  }

  // Links the real program `name` into bin/.
  void linkReal(const std::string& name) {
    for (const auto& [n, path] : real_) {
      if (n == name) tandrel_test::MakeSymlink(path, "bin/" + name);
    }
  }

  // A fake ps that prints `table`, which holds no single quote.
  void fakePs(const std::string& table) {
    WriteScript("bin/ps", "printf '%s' '" + table + "'\n");
  }

  std::vector<std::string> log() const { return headerless(log_->Text()); }

  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> real_;
  std::optional<ScopedEnv> path_;
  std::string savedStartPath_;
  platform::ServiceNotifier savedServiceManager_;
  std::optional<tandrel_test::LogCapture> log_;
};

TEST_F(CheckAgentTest, ProbeOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> reals;  // real programs linked into bin/
    std::optional<std::string> ps;   // fake ps table; none: no ps at all
    std::optional<std::string> awk;  // fake awk output, replacing the real one
    std::vector<std::string> want;   // the log, startPath being "echo ran"
  };
  const std::vector<std::string> restarted = {
      std::string(kMissing) + "echo ran", kStarted + "ran", ""};
  const std::string header = kPsHeader;
  const Case cases[] = {
      {"agent running",
       {"bash", "grep", "awk"},
       header + kPsOthers + kPsAgent,
       std::nullopt,
       {}},
      {"several agents",
       {"bash", "grep", "awk"},
       header + kPsAgent + kPsOthers +
           "app 5151 1 0 10:02 ? 00:00:01 norvane-agent-release\n",
       std::nullopt,
       {}},
      {"agent name in another program's arguments",
       {"bash", "grep", "awk"},
       header + kPsOthers +
           "root 88 1 0 10:00 ? 00:00:00 tail -f /var/log/"
           "norvane-agent-release.out\n",
       std::nullopt,
       {}},
      {"no agent",
       {"bash", "grep", "awk"},
       header + kPsOthers,
       std::nullopt,
       restarted},
      {"empty process table",
       {"bash", "grep", "awk"},
       "",
       std::nullopt,
       restarted},
      {"a line naming grep never counts",
       {"bash", "grep", "awk"},
       header + kPsOthers +
           "app 4242 1 0 10:01 ? 00:00:00 ./norvane-agent-release --grep\n",
       std::nullopt,
       restarted},
      {"spaces and line breaks only",
       {"bash", "grep"},
       header + kPsAgent,
       " \r\n \n\r  ",
       restarted},
      {"a lone tab", {"bash", "grep"}, header, "\t", {}},
      {"ps missing",
       {"bash", "grep", "awk"},
       std::nullopt,
       std::nullopt,
       restarted},
      {"grep missing",
       {"bash", "awk"},
       header + kPsAgent,
       std::nullopt,
       restarted},
      {"awk missing",
       {"bash", "grep"},
       header + kPsAgent,
       std::nullopt,
       {std::string(kProbeErr) + "exit status 127"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    MakeDir("bin");
    ScopedEnv path("PATH", caseDir.path() + "/bin");
    for (const std::string& name : c.reals) linkReal(name);
    if (c.ps) fakePs(*c.ps);
    if (c.awk) {
      // Reads its input like the real one, then prints the given text.
      WriteScript("bin/awk",
                  "while read -r _; do :; done; printf '" + *c.awk + "'\n");
    }
    startPath = "echo ran";
    const size_t before = log().size();

    checkAgentAndStart();

    std::vector<std::string> lines = log();
    lines.erase(lines.begin(), lines.begin() + before);
    EXPECT_EQ(lines, c.want);
  }
}

TEST_F(CheckAgentTest, StartCommandOutcomes) {
  struct Case {
    const char* startPath;
    std::vector<std::string> want;  // after the "missing" line
  } cases[] = {
      {"true", {kStarted}},
      {"echo ok", {kStarted + "ok", ""}},
      {"printf 'one\\ntwo'", {kStarted + "one", "two"}},
      {"echo to stderr >&2", {kStarted}},
      {"exit 3", {kStartFailed + "exit status 3"}},
      // What a failed start command printed is not logged.
      {"echo partial; exit 3", {kStartFailed + "exit status 3"}},
      {"kill -TERM $$", {kStartFailed + "signal: terminated"}},
      {"no-such-start-script", {kStartFailed + "exit status 127"}},
  };
  linkReal("bash");
  linkReal("grep");
  linkReal("awk");
  fakePs(std::string(kPsHeader) + kPsOthers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startPath);
    startPath = c.startPath;
    const size_t before = log().size();

    checkAgentAndStart();

    std::vector<std::string> want = {kMissing + std::string(c.startPath)};
    want.insert(want.end(), c.want.begin(), c.want.end());
    std::vector<std::string> lines = log();
    lines.erase(lines.begin(), lines.begin() + before);
    EXPECT_EQ(lines, want);
  }
}

TEST_F(CheckAgentTest, StartCommandRunsInTheWorkingDirectory) {
  linkReal("bash");
  linkReal("grep");
  linkReal("awk");
  fakePs(kPsHeader);
  startPath = "echo started >start.marker";

  checkAgentAndStart();

  EXPECT_EQ(ReadFile("start.marker"), "started\n");
  EXPECT_EQ(log(), (std::vector<std::string>{kMissing + std::string(startPath),
                                             kStarted}));
}

TEST_F(CheckAgentTest, BothCommandsRunAsBashDashC) {
  // A bash that records its arguments and prints nothing: the agent always
  // looks missing.
  WriteScript("bin/bash", "for a in \"$@\"; do printf '[%s]' \"$a\"; done >>" +
                              dir_.path() + "/args\necho >>" + dir_.path() +
                              "/args\n");
  startPath = "sh ../start.sh";

  checkAgentAndStart();

  ASSERT_EQ(std::string(kProbe).size(), 64u);
  EXPECT_EQ(ReadFile("args"),
            std::string("[-c][") + kProbe + "]\n[-c][sh ../start.sh]\n");
  EXPECT_EQ(log(), (std::vector<std::string>{kMissing + std::string(startPath),
                                             kStarted}));
}

TEST_F(CheckAgentTest, BashNotFound) {
  linkReal("grep");
  linkReal("awk");
  fakePs(kPsHeader);
  startPath = "echo started >start.marker";

  checkAgentAndStart();

  EXPECT_EQ(log(), (std::vector<std::string>{
                       std::string(kProbeErr) +
                       "exec: \"bash\": executable file not found in $PATH"}));
  EXPECT_EQ(ReadFile("start.marker"), "");
}

TEST_F(CheckAgentTest, BashOnlyThroughARelativeDirectory) {
  linkReal("bash");
  path_.emplace("PATH", "bin");
  startPath = "echo started >start.marker";

  checkAgentAndStart();

  EXPECT_EQ(log(),
            (std::vector<std::string>{
                std::string(kProbeErr) +
                "exec: \"bash\": cannot run executable found relative to "
                "current directory"}));
  EXPECT_EQ(ReadFile("start.marker"), "");
}

// ---- what the probe inherits ----

// Some variables change what the probe sees even when it writes into a pipe.
// ps cuts or reshapes its listing when it inherits the width COLUMNS, a
// personality (PS_PERSONALITY, CMD_ENV) under which "-ef" lists only
// processes with a terminal, or the old option syntax (I_WANT_A_BROKEN_PS).
// bash -c runs the file BASH_ENV names first, sets the options SHELLOPTS
// lists (noexec runs nothing), and imports exported functions, which stand in
// for the probe's programs. The real ps, grep and awk, under each of them,
// still show the probe an agent whose command line is long.
TEST_F(CheckAgentTest,
       ProbeFindsAnAgentWithALongCommandLineWhateverItInherits) {
  linkReal("bash");
  linkReal("grep");
  linkReal("awk");
  linkReal("ps");
  // The agent: a sleep whose command line reaches far past 80 columns.
  WriteScript("agent",
              "exec -a '/opt/norvane/norvane-agent-release --config "
              "/etc/norvane/agent.conf --port 9000 --log-level debug' "
              "/bin/sleep 300\n");
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    ::execl("/bin/bash", "bash", "agent", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{agent};
  ASSERT_TRUE(tandrel_test::WaitFor(
      [&] {
        return ReadFile("/proc/" + std::to_string(agent) + "/cmdline")
            .starts_with("/opt/norvane/norvane-agent-release");
      },
      std::chrono::seconds(30)));
  tandrel_test::WriteFile("columns.sh", "export COLUMNS=80\n");
  tandrel_test::WriteFile("function.sh", "ps() { :; }\n");
  startPath = "echo started";

  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"COLUMNS", "80"},
      {"PS_PERSONALITY", "bsd"},
      {"CMD_ENV", "old"},
      {"I_WANT_A_BROKEN_PS", "1"},
      {"BASH_ENV", dir_.path() + "/columns.sh"},
      {"BASH_ENV", dir_.path() + "/function.sh"},
      {"SHELLOPTS", "noexec"},
      {"BASH_FUNC_ps%%", "() { :; }"},
      {"BASH_FUNC_grep%%", "() { :; }"},
      {"BASH_FUNC_awk%%", "() { :; }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ScopedEnv env(c.name, c.value);
    const size_t before = log().size();

    checkAgentAndStart();

    std::vector<std::string> lines = log();
    lines.erase(lines.begin(), lines.begin() + before);
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
}

// The other way round: without an agent, whatever bash is told, the probe
// finds none (rather than failing, as with pipefail, whose grep that finds
// nothing would fail the pipeline; or finding one, as with an awk function
// that prints a number), and the start command runs.
TEST_F(CheckAgentTest, ProbeFindsNoAgentWhereThereIsNoneWhateverBashIsTold) {
  linkReal("bash");
  linkReal("grep");
  linkReal("awk");
  fakePs(std::string(kPsHeader) + kPsOthers);
  tandrel_test::WriteFile("pipefail.sh", "set -o pipefail\n");
  startPath = "echo ran";
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"SHELLOPTS", "pipefail"},
      {"BASH_ENV", dir_.path() + "/pipefail.sh"},
      {"BASH_FUNC_awk%%", "() { echo 4242; }"},
      {"BASH_FUNC_ps%%",
       "() { echo 'app 4242 1 0 10:01 ? 00:00:01 "
       "norvane-agent-release'; }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ScopedEnv env(c.name, c.value);
    const size_t before = log().size();

    checkAgentAndStart();

    std::vector<std::string> lines = log();
    lines.erase(lines.begin(), lines.begin() + before);
    EXPECT_EQ(lines,
              (std::vector<std::string>{kMissing + std::string("echo ran"),
                                        kStarted + "ran", ""}));
  }
}

// The names of the variables in a /proc/<pid>/environ text, in order.
std::vector<std::string> environNames(const std::string& environ) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t end; (end = environ.find('\0', start)) != std::string::npos;
       start = end + 1) {
    const std::string entry = environ.substr(start, end - start);
    names.push_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

// Only the probe goes without those variables, matched by their exact
// names, and without every exported function (the two forms bash has
// exported them in); it keeps the rest of the environment, names that merely
// begin or end like one of them included. The start command (and so the
// agent) gets all of it. Each side's environment is read as its bash was
// given it: by the fake ps from its parent, the probe's bash, and by the
// start command from its own.
TEST_F(CheckAgentTest, OnlyTheProbeGoesWithoutThoseVariables) {
  linkReal("bash");
  linkReal("grep");
  linkReal("awk");
  WriteScript("bin/ps", "/bin/cat /proc/$PPID/environ >probe.env\n");
  tandrel_test::WriteFile("empty.sh", "");
  const std::vector<std::pair<std::string, std::string>> dropped = {
      {"COLUMNS", "80"},
      {"PS_PERSONALITY", "bsd"},
      {"CMD_ENV", "old"},
      {"I_WANT_A_BROKEN_PS", "1"},
      {"BASH_ENV", dir_.path() + "/empty.sh"},
      {"SHELLOPTS", "xtrace"},
      {"BASH_FUNC_ps%%", "() { :; }"},
      {"BASH_FUNC_other%%", "() { :; }"},
      {"BASH_FUNC_other()", "() { :; }"},
  };
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"LINES", "24"},
      {"PS_FORMAT", "pid"},
      {"TANDREL_OTHER", "kept"},
      {"BASHOPTS", "extglob"},
      {"ENV", dir_.path() + "/empty.sh"},
      {"POSIXLY_CORRECT", "1"},
      {"COLUMNS_X", "80"},
      {"XCOLUMNS", "80"},
      {"BASH_ENVX", "x"},
      {"SHELLOPTS_X", "x"},
      {"BASH_FUNC_other", "() { :; }"},
      {"BASH_FUNC_other%%X", "x"},
      {"X_BASH_FUNC_other%%", "x"},
  };
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& list : {dropped, kept}) {
    for (const auto& [name, value] : list) {
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
  }
  startPath = "/bin/cat /proc/$$/environ >start.env";

  checkAgentAndStart();

  const std::vector<std::string> probe = environNames(ReadFile("probe.env"));
  const std::vector<std::string> start = environNames(ReadFile("start.env"));
  ASSERT_FALSE(probe.empty());
  for (const auto& [name, value] : dropped) {
    EXPECT_EQ(std::count(probe.begin(), probe.end(), name), 0) << name;
    EXPECT_EQ(std::count(start.begin(), start.end(), name), 1) << name;
  }
  for (const auto& [name, value] : kept) {
    EXPECT_EQ(std::count(probe.begin(), probe.end(), name), 1) << name;
    EXPECT_EQ(std::count(start.begin(), start.end(), name), 1) << name;
  }
}

// ---- the service manager ----

// Each outcome reaches the service manager as STATUS=, from this process,
// beside the usual log lines.
TEST_F(CheckAgentTest, TellsTheServiceManagerTheOutcome) {
  struct Case {
    const char* name;
    std::string ps;
    bool awk;
    const char* startPath;
    std::vector<std::string> want;
  } cases[] = {
      {"agent running",
       std::string(kPsHeader) + kPsAgent,
       true,
       "true",
       {"STATUS=agent running"}},
      {"agent missing, started",
       kPsHeader,
       true,
       "echo ok",
       {"STATUS=agent missing, running the start command",
        "STATUS=agent was missing, start command succeeded"}},
      {"agent missing, start failed",
       kPsHeader,
       true,
       "exit 3",
       {"STATUS=agent missing, running the start command",
        "STATUS=agent missing, start command failed: exit status 3"}},
      {"probe failed",
       kPsHeader,
       false,
       "true",
       {"STATUS=probe failed: exit status 127"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    MakeDir("bin");
    ScopedEnv path("PATH", caseDir.path() + "/bin");
    linkReal("bash");
    linkReal("grep");
    if (c.awk) linkReal("awk");
    fakePs(c.ps);
    startPath = c.startPath;
    tandrel_test::NotifySocket receiver;
    serviceManager =
        platform::ServiceNotifier::ForSocket(receiver.Name()).value();

    checkAgentAndStart();

    std::vector<std::string> got;
    while (auto datagram = receiver.Next(std::chrono::milliseconds(0))) {
      got.push_back(datagram->text);
      EXPECT_EQ(datagram->sender, ::getpid());
    }
    EXPECT_EQ(got, c.want);
  }
}

// At idle every check finds the agent running: the service manager hears of
// it once, and again only after the outcome changed.
TEST_F(CheckAgentTest, TellsTheServiceManagerOnlyAChangedOutcome) {
  linkReal("bash");
  linkReal("grep");
  linkReal("awk");
  startPath = "echo ok";
  tandrel_test::NotifySocket receiver;
  serviceManager =
      platform::ServiceNotifier::ForSocket(receiver.Name()).value();
  auto told = [&receiver] {
    std::vector<std::string> got;
    while (auto datagram = receiver.Next(std::chrono::milliseconds(0))) {
      got.push_back(datagram->text);
    }
    return got;
  };

  fakePs(std::string(kPsHeader) + kPsAgent);
  checkAgentAndStart();
  checkAgentAndStart();
  EXPECT_EQ(told(), std::vector<std::string>{"STATUS=agent running"});

  fakePs(kPsHeader);
  checkAgentAndStart();
  fakePs(std::string(kPsHeader) + kPsAgent);
  checkAgentAndStart();
  checkAgentAndStart();
  EXPECT_EQ(told(), (std::vector<std::string>{
                        "STATUS=agent missing, running the start command",
                        "STATUS=agent was missing, start command succeeded",
                        "STATUS=agent running"}));
}

// A service manager that cannot be reached costs one line when sending starts
// to fail and one when it works again, however many checks come between;
// the checks themselves go on as before.
TEST_F(CheckAgentTest, AnUnreachableServiceManagerIsLoggedOncePerChange) {
  linkReal("bash");
  linkReal("grep");
  linkReal("awk");
  fakePs(std::string(kPsHeader) + kPsAgent);
  const std::string socketPath = dir_.path() + "/notify";
  serviceManager = platform::ServiceNotifier::ForSocket(socketPath).value();
  const std::vector<std::string> failed = {"@ 服务管理器通知发送失败: sendto " +
                                           socketPath +
                                           ": no such file or directory"};

  checkAgentAndStart();
  checkAgentAndStart();
  EXPECT_EQ(log(), failed);

  std::vector<std::string> recovered = failed;
  recovered.push_back("@ 服务管理器通知已恢复正常");
  {
    tandrel_test::NotifySocket receiver(socketPath);
    checkAgentAndStart();
    checkAgentAndStart();
    EXPECT_EQ(log(), recovered);
    auto first = receiver.Next(std::chrono::milliseconds(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "STATUS=agent running");
  }
  // Gone again: one more line, and the agent is still checked.
  fakePs(kPsHeader);
  startPath = "echo restarted";
  checkAgentAndStart();
  std::vector<std::string> again = recovered;
  again.insert(again.end(), {kMissing + std::string("echo restarted"),
                             failed[0], kStarted + "restarted", ""});
  EXPECT_EQ(log(), again);
}

// Passes lines on to `next`, except the first, which it answers by throwing
// `T`.
template <typename T>
class ThrowOnceOutput : public platform::LogOutput {
 public:
  ThrowOnceOutput(std::shared_ptr<platform::LogOutput> next, T thrown)
      : next_(std::move(next)), thrown_(std::move(thrown)) {}
  void WriteParts(std::span<const std::string_view> parts) override {
    if (!thrownOnce_) {
      thrownOnce_ = true;
      throw thrown_;
    }
    next_->WriteParts(parts);
  }

 private:
  std::shared_ptr<platform::LogOutput> next_;
  T thrown_;
  bool thrownOnce_ = false;
};

TEST_F(CheckAgentTest, PanicGuardLogsAnExceptionAndEndsTheRun) {
  linkReal("bash");
  linkReal("grep");
  linkReal("awk");
  fakePs(kPsHeader);
  startPath = "echo started >start.marker";
  auto file = std::make_shared<platform::FdOutput>(log_->fd());

  struct Case {
    const char* name;
    std::shared_ptr<platform::LogOutput> output;
    const char* want;
  } cases[] = {
      {"standard exception",
       std::make_shared<ThrowOnceOutput<std::runtime_error>>(
           file, std::runtime_error("disk on fire")),
       "@ disk on fire"},
      {"text", std::make_shared<ThrowOnceOutput<std::string>>(file, "a text"),
       "@ a text"},
      {"anything else", std::make_shared<ThrowOnceOutput<int>>(file, 7),
       "@ 检测agent进程时发生未知异常"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Logger::Process().SetOutput(c.output);
    const size_t before = log().size();

    // The "agent missing" line throws; the guard logs it, and the start
    // command never runs.
    checkAgentAndStart();

    std::vector<std::string> lines = log();
    lines.erase(lines.begin(), lines.begin() + before);
    EXPECT_EQ(lines, std::vector<std::string>{c.want});
    EXPECT_EQ(ReadFile("start.marker"), "");
  }
}

// Undoes setUpMetrics at the end of a test.
struct MetricsOff {
  ~MetricsOff() { metrics::SetUp(""); }
};

// The metrics file counts what each check found: the probe's outcome, the
// start command's (status 78 told apart), the probe's failures; a series
// that has no value yet is absent, the starts' two series are there from the
// start.
TEST_F(CheckAgentTest, MetricsFollowTheChecks) {
  MetricsOff off;
  linkReal("bash");
  linkReal("grep");
  MakeDir("metrics");
  const std::int64_t started = std::time(nullptr);
  metrics::SetUp("metrics/tandrel.prom");
  metrics::Write();
  std::map<std::string, std::string> m =
      tandrel_test::MetricSamples(ReadFile("metrics/tandrel.prom"));
  EXPECT_EQ(m["tandrel_build_info{version=\"" TANDREL_VERSION "\"}"], "1");
  EXPECT_LE(started, std::stoll(m["tandrel_start_time_seconds"]));
  EXPECT_EQ(m["tandrel_checks_total"], "0");
  EXPECT_EQ(m.count("tandrel_agent_up"), 0u);
  EXPECT_EQ(m.count("tandrel_last_check_timestamp_seconds"), 0u);
  EXPECT_EQ(m["tandrel_agent_starts_total{outcome=\"succeeded\"}"], "0");
  EXPECT_EQ(m["tandrel_agent_starts_total{outcome=\"failed\"}"], "0");
  EXPECT_EQ(m["tandrel_agent_starts_total{outcome=\"not_configured\"}"], "0");
  EXPECT_EQ(m["tandrel_start_command_not_configured"], "0");
  EXPECT_EQ(m["tandrel_metrics_write_failures_total"], "0");
  for (const char* series :
       {"tandrel_probe_failures_total", "tandrel_log_files_deleted_total",
        "tandrel_log_cleanup_failures_total",
        "tandrel_log_write_failures_total{output=\"stream\"}",
        "tandrel_log_write_failures_total{output=\"file\"}"}) {
    EXPECT_EQ(m.count(series), 1u) << series;
  }

  struct Case {
    const char* name;
    bool agent;
    bool awkFails;  // the probe fails
    const char* startPath;
    // What the file says after the check: "-" for an absent series.
    const char* up;
    const char* probeFailures;
    const char* succeeded;
    const char* failed;
    const char* notConfiguredStarts;  // the starts that exited with 78
    const char* notConfigured;        // the gauge: the latest start's
  } cases[] = {
      {"agent running", true, false, "true", "1", "0", "0", "0", "0", "0"},
      {"started", false, false, "true", "0", "0", "1", "0", "0", "0"},
      {"not configured", false, false, "exit 78", "0", "0", "1", "0", "1", "1"},
      {"probe failed", false, true, "true", "-", "1", "1", "0", "1", "1"},
      {"start failed", false, false, "exit 3", "0", "1", "1", "1", "1", "0"},
      {"running again", true, false, "true", "1", "1", "1", "1", "1", "0"},
  };
  int checks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakePs(std::string(kPsHeader) + kPsOthers + (c.agent ? kPsAgent : ""));
    ::unlink("bin/awk");
    if (c.awkFails) {
      WriteScript("bin/awk", "exit 2\n");
    } else {
      linkReal("awk");
    }
    startPath = c.startPath;
    const std::int64_t before = std::time(nullptr);
    checkAgentAndStart();
    const std::int64_t after = std::time(nullptr);
    ++checks;

    m = tandrel_test::MetricSamples(ReadFile("metrics/tandrel.prom"));
    EXPECT_EQ(m["tandrel_checks_total"], std::to_string(checks));
    const std::int64_t checked =
        std::stoll(m["tandrel_last_check_timestamp_seconds"]);
    EXPECT_LE(before, checked);
    EXPECT_LE(checked, after);
    EXPECT_EQ(m.count("tandrel_agent_up") ? m["tandrel_agent_up"] : "-", c.up);
    EXPECT_EQ(m["tandrel_probe_failures_total"], c.probeFailures);
    EXPECT_EQ(m["tandrel_agent_starts_total{outcome=\"succeeded\"}"],
              c.succeeded);
    EXPECT_EQ(m["tandrel_agent_starts_total{outcome=\"failed\"}"], c.failed);
    EXPECT_EQ(m["tandrel_agent_starts_total{outcome=\"not_configured\"}"],
              c.notConfiguredStarts);
    EXPECT_EQ(m["tandrel_start_command_not_configured"], c.notConfigured);
  }
  EXPECT_EQ(tandrel_test::DirectoryNames("metrics"),
            std::vector<std::string>{"tandrel.prom"});
}

// Checks overlap when a start command runs longer than the 90 s between
// them: here one starts the agent and runs on until the test lets it go, and
// the next check finds the agent running meanwhile. The older check ends
// last; what the newer one found stands all the same, in the metrics file
// and in the service manager's status, while the older one's start is still
// counted.
TEST_F(CheckAgentTest, AnOlderCheckEndingLastUndoesNoNewerFinding) {
  MetricsOff off;
  linkReal("bash");
  linkReal("grep");
  linkReal("awk");
  MakeDir("metrics");
  metrics::SetUp("metrics/tandrel.prom");
  tandrel_test::NotifySocket receiver;
  serviceManager =
      platform::ServiceNotifier::ForSocket(receiver.Name()).value();
  for (const char* tool : {"cat", "cp", "sleep"}) {
    ScopedEnv systemPath("PATH", "/usr/bin:/bin");
    tandrel_test::MakeSymlink(RealProgram(tool), std::string("bin/") + tool);
  }
  WriteScript("bin/ps", "cat ps.table\n");
  tandrel_test::WriteFile("ps.table", std::string(kPsHeader) + kPsOthers);
  tandrel_test::WriteFile("agent.table",
                          std::string(kPsHeader) + kPsOthers + kPsAgent);
  startPath =
      "cp agent.table ps.table && : >started && "
      "while [ ! -e release ]; do sleep 0.02; done";

  std::thread older(checkAgentAndStart);
  const bool started = tandrel_test::WaitFor(
      [] { return ::access("started", F_OK) == 0; }, std::chrono::seconds(30));
  checkAgentAndStart();  // the newer check, while the older one runs on
  tandrel_test::WriteFile("release", "");
  older.join();
  ASSERT_TRUE(started);

  const std::map<std::string, std::string> m =
      tandrel_test::MetricSamples(ReadFile("metrics/tandrel.prom"));
  EXPECT_EQ(m.at("tandrel_agent_up"), "1");
  EXPECT_EQ(m.at("tandrel_checks_total"), "2");
  EXPECT_EQ(m.at("tandrel_agent_starts_total{outcome=\"succeeded\"}"), "1");
  std::vector<std::string> statuses;
  while (auto datagram = receiver.Next(std::chrono::milliseconds(0))) {
    statuses.push_back(datagram->text);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{
                          "STATUS=agent missing, running the start command",
                          "STATUS=agent running"}));
}

// A file that cannot be written is logged once when the writes start to
// fail and once when they work again, costs no check its work, and the
// failed writes are counted in the next file.
TEST_F(CheckAgentTest, AFailingMetricsFileIsLoggedOncePerChange) {
  MetricsOff off;
  linkReal("bash");
  linkReal("grep");
  linkReal("awk");
  fakePs(std::string(kPsHeader) + kPsOthers);
  std::remove("started");
  startPath = "echo >>started";
  metrics::SetUp("metrics/tandrel.prom");  // no directory yet
  const size_t before = log().size();

  checkAgentAndStart();
  checkAgentAndStart();
  MakeDir("metrics");
  checkAgentAndStart();
  checkAgentAndStart();

  std::vector<std::string> lines = log();
  lines.erase(lines.begin(), lines.begin() + before);
  std::vector<std::string> failures;
  for (const std::string& line : lines) {
    if (line.find("指标") != std::string::npos) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(failures[0].starts_with(std::string("@ ") +
                                      tandrel_test::msg::kMetricsFailing +
                                      "open metrics/.tandrel.prom."))
      << failures[0];
  EXPECT_TRUE(failures[0].ends_with(": no such file or directory"))
      << failures[0];
  EXPECT_EQ(failures[1],
            std::string("@ ") + tandrel_test::msg::kMetricsWorking);
  EXPECT_EQ(tandrel_test::LineCount(ReadFile("started")), 4u);
  const std::map<std::string, std::string> m =
      tandrel_test::MetricSamples(ReadFile("metrics/tandrel.prom"));
  EXPECT_EQ(m.at("tandrel_metrics_write_failures_total"), "2");
  EXPECT_EQ(m.at("tandrel_checks_total"), "4");
}

}  // namespace
