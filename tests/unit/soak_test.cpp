// The soak: thousands of agent checks through the real job code, many at
// once, with fake `ps`, `awk` and start commands that succeed, fail, go
// missing, get killed or make a lot of noise. Afterwards the process must be
// as it was before (descriptors, threads, children, memory), and the day's
// log must hold every expected entry, whole, and the same bytes as standard
// output.

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TandrelApplication.h"
#include "common/logInit.h"
#include "platform/logger.h"
#include "support/emulation.h"
#include "support/fakePrograms.h"
#include "support/fdCapture.h"
#include "support/files.h"
#include "support/logCapture.h"
#include "support/logLines.h"
#include "support/messages.h"
#include "support/procfs.h"
#include "support/tempDir.h"

namespace {

using tandrel_test::ChildrenOf;
using tandrel_test::FdCapture;
using tandrel_test::OpenDescriptors;
using tandrel_test::ProcessState;
using tandrel_test::ReadFile;
using tandrel_test::RealProgram;
using tandrel_test::StatusField;
using tandrel_test::TempDir;
using tandrel_test::ThreadCount;
using tandrel_test::TodaysLogName;
using tandrel_test::WriteFile;

constexpr int kThreads = 24;
constexpr int kRunsPerThread = 100;  // 2400 checks in all, plus the warm-up

// ---- the process's own resources ----

long vmRssKb() {
  const std::optional<std::string> rss =
      StatusField(ReadFile("/proc/self/status"), "VmRSS");
  return rss ? std::strtol(rss->c_str(), nullptr, 10) : -1;
}

// The processes whose parent is this process, as "pid state" texts; a zombie
// shows state Z.
std::vector<std::string> childProcesses() {
  std::vector<std::string> children;
  for (pid_t child : ChildrenOf(::getpid())) {
    children.push_back(std::to_string(child) + " " + ProcessState(child));
  }
  return children;
}

struct Resources {
  int fds;
  int threads;
  long rssKb;
};

Resources measure() {
  ::malloc_trim(0);
  return {static_cast<int>(OpenDescriptors().size()), ThreadCount(), vmRssKb()};
}

// ---- the fake programs ----

// Each fake picks what it does from its own process id, so the mix is spread
// over the runs, and appends its choice to a record file (one short append,
// so concurrent records never mix).
//
// ps: 0 the agent runs; 1 missing (127, as "command not found"); 2 fails;
// 3 killed; 4 a long table with no agent and noise on stderr; 5 and 6 a line
// that makes awk fail or get killed, so the probe fails; 7 an empty table.
constexpr char kFakePs[] = R"(#!/bin/sh
mode=$(( $$ % 8 ))
echo "$mode" >> "$SOAK_DIR/ps-modes"
echo "UID          PID    PPID  C STIME TTY          TIME CMD"
case $mode in
0) echo "root      4242       1  0 10:00 ?        00:00:00 ./norvane-agent-release" ;;
1) echo "ps: command not found" >&2; exit 127 ;;
2) exit 1 ;;
3) kill -KILL $$ ;;
4) cat "$SOAK_DIR/noisy-table"; cat "$SOAK_DIR/noisy-table" >&2 ;;
5) echo "root         1       1  0 10:00 ?        00:00:00 FAILAWK norvane-agent-release" ;;
6) echo "root         1       1  0 10:00 ?        00:00:00 KILLAWK norvane-agent-release" ;;
esac
)";

constexpr char kFakeAwkTemplate[] = R"(#!/bin/sh
input=$(cat)
case $input in
*FAILAWK*) exit 3 ;;
*KILLAWK*) kill -KILL $$ ;;
esac
printf '%s\n' "$input" | exec REAL_AWK "$@"
)";

// start.sh: 0 succeeds with a line of output; 1 fails; 2 killed; 3 a lot of
// output and noise on stderr; 4 the agent's program is missing; 5 leaves a
// background child holding the pipes for a moment.
constexpr char kStartScript[] = R"(mode=$(( $$ % 6 ))
echo "$mode" >> "$SOAK_DIR/start-modes"
case $mode in
0) echo ok ;;
1) exit 3 ;;
2) kill -KILL $$ ;;
3) cat "$SOAK_DIR/noisy-output"; cat "$SOAK_DIR/noisy-table" >&2 ;;
4) ./no-such-agent ;;
5) printf 'early+'; (sleep 0.2; printf late) & ;;
esac
)";

namespace msg = tandrel_test::msg;
const std::string kMissingAgent = msg::AgentMissing("sh ./start.sh");

// How often each mode was recorded in `file`.
std::map<int, int> countModes(const std::string& file) {
  std::map<int, int> counts;
  const std::string text = ReadFile(file);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    ++counts[std::atoi(text.substr(pos, end - pos).c_str())];
    pos = end + 1;
  }
  return counts;
}

// Cuts a log into its entries: each begins with the header
// "[norvane-agent-daemon]YYYY/MM/DD HH:MM:SS TandrelApplication.cpp:N: " and
// its message is one of `messages` followed by a line feed. Counts the
// entries per message; the first other entry is returned as it was written.
std::optional<std::string> countLogEntries(
    const std::string& log, const std::vector<std::string>& messages,
    std::map<std::string, int>& counts) {
  for (const tandrel_test::LogEntry& entry :
       tandrel_test::ParseLog(log, tandrel_test::kDaemonLog)) {
    const bool known = std::find(messages.begin(), messages.end(),
                                 entry.message) != messages.end();
    if (!entry.headed || !entry.ended ||
        entry.file != "TandrelApplication.cpp" || !known) {
      return entry.raw.substr(0, 200);
    }
    ++counts[entry.message];
  }
  return std::nullopt;
}

TEST(SoakTest, ThousandsOfConcurrentChecksLeaveNothingBehindAndLoseNoLine) {
  if (tandrel_test::UnderEmulation()) {
    GTEST_SKIP() << tandrel_test::kEmulatedForkUnderLoad;
  }
  TempDir dir;
  const std::string realAwk = RealProgram("awk");
  ASSERT_EQ(::mkdir("bin", 0755), 0);
  WriteFile("bin/ps", kFakePs, 0755);
  std::string awk = kFakeAwkTemplate;
  awk.replace(awk.find("REAL_AWK"), 8, realAwk);
  WriteFile("bin/awk", awk, 0755);
  WriteFile("start.sh", kStartScript);
  std::string table;
  for (int i = 0; i < 2000; ++i) {
    table +=
        "root " + std::to_string(1000 + i) +
        "  1  0 10:00 ?  00:00:00 /usr/sbin/worker --id=" + std::to_string(i) +
        "\n";
    if (i % 500 == 0) {
      table += "root 77 1 0 10:00 ?  00:00:00 grep norvane-agent-release\n";
    }
  }
  WriteFile("noisy-table", table);
  const std::string noisyOutput(20000, 'x');
  WriteFile("noisy-output", noisyOutput);

  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  ASSERT_EQ(::setenv("PATH", (dir.path() + "/bin:" + savedPath).c_str(), 1), 0);
  ASSERT_EQ(::setenv("SOAK_DIR", dir.path().c_str(), 1), 0);
  startPath = "sh ./start.sh";

  InitLog("./log/");
  ASSERT_TRUE(tandrel_test::CurrentLogFile() != nullptr);
  // Standard output goes to a file until the checks are done; the test's
  // own report needs it back before the next assertion.
  auto out = std::make_optional<FdCapture>(STDOUT_FILENO);

  // One check first, in a thread of its own, so that whatever the first run
  // sets up once (the startup state, the zone, a thread that a sanitizer's
  // runtime adds at the first thread start) is in place before the idle
  // values are taken.
  std::thread(checkAgentAndStart).join();
  const Resources idle = measure();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRunsPerThread; ++i) checkAgentAndStart();
    });
  }
  for (std::thread& t : threads) t.join();
  const Resources after = measure();
  ::setenv("PATH", savedPath.c_str(), 1);
  const std::string stdoutCopy = out->Read();
  out.reset();

  // Nothing left behind.
  EXPECT_EQ(after.fds, idle.fds);
  EXPECT_EQ(after.threads, idle.threads);
  EXPECT_EQ(childProcesses(), std::vector<std::string>{});
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory in quarantine and shadow memory grows
  // with use, so the resident size says nothing there; LeakSanitizer checks
  // for leaks instead.
#else
  // Freed memory is given back by malloc_trim; what a leak of even a few
  // hundred bytes per check would keep is far above this margin.
  EXPECT_LE(after.rssKb, idle.rssKb + 8 * 1024)
      << "idle " << idle.rssKb << " kB";
#endif

  // Every check is in the log, whole, once.
  const int runs = kThreads * kRunsPerThread + 1;
  const std::map<int, int> ps = countModes("ps-modes");
  const std::map<int, int> start = countModes("start-modes");
  int psCalls = 0;
  for (const auto& [mode, n] : ps) psCalls += n;
  ASSERT_EQ(psCalls, runs) << "every check probes exactly once";
  auto psCount = [&ps](int mode) {
    return ps.count(mode) != 0 ? ps.at(mode) : 0;
  };
  auto startCount = [&start](int mode) {
    return start.count(mode) != 0 ? start.at(mode) : 0;
  };
  const int missing =
      psCount(1) + psCount(2) + psCount(3) + psCount(4) + psCount(7);
  int starts = 0;
  for (const auto& [mode, n] : start) starts += n;
  EXPECT_EQ(starts, missing) << "every check that missed the agent starts it";

  const std::vector<std::string> messages = {
      std::string(msg::kProbeFailed) + "exit status 3",
      // bash reports a killed last stage of its pipeline as 128 + 9.
      std::string(msg::kProbeFailed) + "exit status 137",
      kMissingAgent,
      std::string(msg::kStarted) + "ok\n",
      std::string(msg::kStartFailed) + "exit status 3",
      std::string(msg::kStartFailed) + "signal: killed",
      std::string(msg::kStarted) + noisyOutput,
      std::string(msg::kStartFailed) + "exit status 127",
      std::string(msg::kStarted) + "early+late",
  };
  const std::map<std::string, int> expected = {
      {messages[0], psCount(5)},    {messages[1], psCount(6)},
      {messages[2], missing},       {messages[3], startCount(0)},
      {messages[4], startCount(1)}, {messages[5], startCount(2)},
      {messages[6], startCount(3)}, {messages[7], startCount(4)},
      {messages[8], startCount(5)},
  };
  // The fakes' modes come from process ids, so a run of this size sees
  // each of them.
  for (const auto& [message, n] : expected) {
    EXPECT_GT(n, 0) << "no run saw: " << message.substr(0, 80);
  }

  const std::string log = ReadFile("log/" + TodaysLogName());
  std::map<std::string, int> counts;
  if (auto bad = countLogEntries(log, messages, counts)) {
    ADD_FAILURE() << "a log entry that is not whole or not expected: " << *bad;
  }
  for (const auto& [message, n] : expected) {
    EXPECT_EQ(counts[message], n) << message.substr(0, 80);
  }
  EXPECT_EQ(stdoutCopy, log) << "standard output and the file differ";

  tandrel_test::ResetProcessLogger();
  tandrel_test::CloseCurrentLogFile();
}

}  // namespace
