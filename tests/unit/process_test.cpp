#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/children.h"
#include "platform/startupState.h"
#include "support/childReport.h"
#include "support/emulation.h"
#include "support/fakePrograms.h"
#include "support/files.h"
#include "support/interrupter.h"
#include "support/procfs.h"
#include "support/scopedEnv.h"
#include "support/signalStart.h"
#include "support/syscallFilter.h"
#include "support/tempDir.h"

namespace platform {
namespace {

using tandrel_test::MakeDir;
using tandrel_test::MakeSymlink;
using tandrel_test::ReadFile;
using tandrel_test::RealProgram;
using tandrel_test::ScopedEnv;
using tandrel_test::TempDir;
using tandrel_test::WriteFile;
using tandrel_test::WriteScript;

constexpr size_t kMiB = 1024 * 1024;

// A run's outcome with its kept output as text, for comparing.
Result<std::string> asText(Result<OutputBuffer> run) {
  if (!run) return std::move(run).error();
  return std::string(run->view());
}

// Runs `command` through `bash -c`, as the daemon does.
Result<std::string> runShell(const std::string& command, size_t limit = kMiB) {
  return asText(RunProgram("bash", {"bash", "-c", command}, limit));
}

// Every test runs in a fresh working directory and checks that the runs
// left neither a child to reap nor a descriptor open, whatever their outcome.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptorsBefore_ = tandrel_test::OpenDescriptors();
  }
  void TearDown() override {
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was not reaped";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(tandrel_test::OpenDescriptors(), descriptorsBefore_)
        << "a descriptor was left open";
  }

  // `text` with every "{tmp}" replaced by the test's directory.
  std::string expand(std::string text) const {
    for (size_t at; (at = text.find("{tmp}")) != std::string::npos;) {
      text.replace(at, 5, dir_.path());
    }
    return text;
  }

  TempDir dir_;
  std::set<int> descriptorsBefore_;
};

// ---- finding the program ----

constexpr char kNotFound[] =
    "exec: \"bash\": executable file not found in $PATH";
constexpr char kRelative[] =
    "exec: \"bash\": cannot run executable found relative to current "
    "directory";

// A fake bash that prints the path it was started through.
void fakeBash(const std::string& path) { WriteScript(path, "echo \"$0\"\n"); }

struct LookupCase {
  const char* name;
  // Makes the files the case needs; runs in the test's directory.
  void (*setup)();
  std::optional<const char*> path;  // PATH, "{tmp}" expanded; none = unset
  const char* wantPath;             // "{tmp}" expanded; empty when an error
  const char* wantErr;
};

const LookupCase kLookupCases[] = {
    {"unset", [] { fakeBash("bash"); }, std::nullopt, "", kNotFound},
    {"empty", [] { fakeBash("bash"); }, "", "", kNotFound},
    {"no entry matches",
     [] {
       MakeDir("empty");
       fakeBash("bash");
     },
     "{tmp}/empty:{tmp}/missing", "", kNotFound},
    {"second entry",
     [] {
       MakeDir("empty");
       MakeDir("bin");
       fakeBash("bin/bash");
     },
     "{tmp}/empty:{tmp}/bin", "{tmp}/bin/bash", ""},
    {"first match wins",
     [] {
       MakeDir("a");
       MakeDir("b");
       fakeBash("a/bash");
       fakeBash("b/bash");
     },
     "{tmp}/a:{tmp}/b", "{tmp}/a/bash", ""},
    {"directory named bash skipped",
     [] {
       MakeDir("a");
       MakeDir("a/bash");
       MakeDir("b");
       fakeBash("b/bash");
     },
     "{tmp}/a:{tmp}/b", "{tmp}/b/bash", ""},
    {"non-executable file skipped",
     [] {
       MakeDir("a");
       WriteFile("a/bash", "#!/bin/sh\necho wrong\n", 0644);
       MakeDir("b");
       fakeBash("b/bash");
     },
     "{tmp}/a:{tmp}/b", "{tmp}/b/bash", ""},
    {"symbolic link followed",
     [] {
       MakeDir("real");
       fakeBash("real/shell");
       MakeDir("a");
       MakeSymlink("../real/shell", "a/bash");
     },
     "{tmp}/a", "{tmp}/a/bash", ""},
    {"dangling link skipped",
     [] {
       MakeDir("a");
       MakeSymlink("/nonexistent/shell", "a/bash");
       MakeDir("b");
       fakeBash("b/bash");
     },
     "{tmp}/a:{tmp}/b", "{tmp}/b/bash", ""},
    {"link to a directory skipped",
     [] {
       MakeDir("a");
       MakeSymlink("/", "a/bash");
       MakeDir("b");
       fakeBash("b/bash");
     },
     "{tmp}/a:{tmp}/b", "{tmp}/b/bash", ""},
    {"entry path normalised",
     [] {
       MakeDir("bin");
       fakeBash("bin/bash");
     },
     "{tmp}//bin/./", "{tmp}/bin/bash", ""},
    {"relative directory",
     [] {
       MakeDir("bin");
       fakeBash("bin/bash");
     },
     "bin", "", kRelative},
    {"dot-relative directory",
     [] {
       MakeDir("bin");
       fakeBash("bin/bash");
     },
     "./bin:/usr/bin:/bin", "", kRelative},
    {"empty entry is the working directory",
     [] {
       fakeBash("bash");
       MakeDir("bin");
       fakeBash("bin/bash");
     },
     ":{tmp}/bin", "", kRelative},
    {"trailing empty entry",
     [] {
       fakeBash("bash");
       MakeDir("empty");
     },
     "{tmp}/empty:", "", kRelative},
    {"relative entries without a match are passed over",
     [] {
       MakeDir("bin");
       fakeBash("bin/bash");
     },
     ":nowhere:{tmp}/bin", "{tmp}/bin/bash", ""},
    {"absolute match before a relative one",
     [] {
       fakeBash("bash");
       MakeDir("bin");
       fakeBash("bin/bash");
     },
     "{tmp}/bin:", "{tmp}/bin/bash", ""},
};

TEST_F(ProcessTest, LooksUpBashThroughPathInOrder) {
  for (const LookupCase& c : kLookupCases) {
    SCOPED_TRACE(c.name);
    // Each case in a directory of its own, entered like the test's own.
    TempDir caseDir;
    c.setup();
    std::optional<std::string> path;
    if (c.path) {
      path = *c.path;
      for (size_t at; (at = path->find("{tmp}")) != std::string::npos;) {
        path->replace(at, 5, caseDir.path());
      }
    }
    std::string wantPath = c.wantPath;
    for (size_t at; (at = wantPath.find("{tmp}")) != std::string::npos;) {
      wantPath.replace(at, 5, caseDir.path());
    }
    ScopedEnv env("PATH", path);

    Result<std::string> found = LookPath("bash");
    Result<std::string> run =
        asText(RunProgram("bash", {"bash", "-c", "x"}, kMiB));
    if (*c.wantErr != '\0') {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text, c.wantErr);
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().text, c.wantErr);
    } else {
      EXPECT_TRUE(found) << found.error().text;
      EXPECT_EQ(found.value(), wantPath);
      // The file found is the one that runs, started through that path.
      EXPECT_TRUE(run) << run.error().text;
      EXPECT_EQ(run.value(), wantPath + "\n");
    }
  }
}

TEST_F(ProcessTest, LooksUpAnewForEveryRun) {
  MakeDir("a");
  MakeDir("b");
  fakeBash("b/bash");
  ScopedEnv env("PATH", expand("{tmp}/a:{tmp}/b"));
  EXPECT_EQ(runShell("x").value(), expand("{tmp}/b/bash\n"));
  fakeBash("a/bash");
  EXPECT_EQ(runShell("x").value(), expand("{tmp}/a/bash\n"));
  ::unlink("a/bash");
  ::unlink("b/bash");
  Result<std::string> gone = runShell("x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, kNotFound);
}

// ---- a runner used again and again ----
//
// A ProgramRunner works PATH's directories out once and keeps them, but
// looks the program up anew at every run. One runner follows bash as it
// appears, moves, changes and disappears between the directories of a PATH
// that stays the same, and gives at every step what a lookup made afresh
// at that moment gives: the same bash, or the same error text.

TEST_F(ProcessTest, RunnerFindsBashAnewAtEveryRunInPathOrder) {
  MakeDir("a");
  MakeDir("b");
  MakeDir("c");
  ScopedEnv env("PATH", expand("{tmp}/a:rel:{tmp}/b:{tmp}/c"));
  const struct {
    const char* name;
    void (*change)();
    const char* want;  // the output, or the error text; "{tmp}" expanded
    bool needsRealVfork = false;
  } steps[] = {
      {"nowhere yet", [] {}, kNotFound},
      {"appears in the last directory", [] { fakeBash("c/bash"); },
       "{tmp}/c/bash\n"},
      {"appears in an earlier one", [] { fakeBash("b/bash"); },
       "{tmp}/b/bash\n"},
      {"moves to the first one",
       [] { ASSERT_EQ(::rename("b/bash", "a/bash"), 0); }, "{tmp}/a/bash\n"},
      {"a directory named bash takes its place",
       [] {
         ASSERT_EQ(::unlink("a/bash"), 0);
         MakeDir("a/bash");
       },
       "{tmp}/c/bash\n"},
      {"the last one is no longer executable",
       [] { ASSERT_EQ(::chmod("c/bash", 0644), 0); }, kNotFound},
      {"a link to it, executable again, in the middle",
       [] {
         ASSERT_EQ(::chmod("c/bash", 0755), 0);
         MakeSymlink("../c/bash", "b/bash");
       },
       "{tmp}/b/bash\n"},
      {"one through the relative directory comes first",
       [] {
         MakeDir("rel");
         fakeBash("rel/bash");
       },
       kRelative},
      {"that one goes, the link's target turns unstartable",
       [] {
         ASSERT_EQ(::unlink("rel/bash"), 0);
         WriteFile("c/bash", "#!/nonexistent/interpreter\n", 0755);
       },
       "fork/exec {tmp}/b/bash: no such file or directory", true},
      {"every one gone",
       [] {
         ASSERT_EQ(::unlink("b/bash"), 0);
         ASSERT_EQ(::unlink("c/bash"), 0);
       },
       kNotFound},
  };
  ProgramRunner runner("bash");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    if (step.needsRealVfork && tandrel_test::UnderEmulation()) {
      std::printf("%s: %s\n", step.name, tandrel_test::kEmulatedVfork);
      continue;
    }
    const char* const argv[] = {"bash", "-c", "x", nullptr};
    const Result<std::string> run = asText(runner.Run(argv, kMiB));
    const Result<std::string> afresh = runShell("x");
    const std::string got = run ? *run : run.error().text;
    EXPECT_EQ(got, expand(step.want));
    EXPECT_EQ(got, afresh ? *afresh : afresh.error().text);
  }
}

// A runner prepares again when the environment has changed since its last
// run: PATH's directories, and what the program gets, less the variables its
// filter names, whenever they were set.
TEST_F(ProcessTest, RunnerFollowsChangesToTheEnvironment) {
  ScopedEnv keepPath("PATH", std::nullopt);
  ScopedEnv keepSeen("TANDREL_SEEN", std::nullopt);
  ScopedEnv keepHidden("TANDREL_HIDDEN", std::nullopt);
  MakeDir("a");
  MakeDir("b");
  for (const char* dir : {"a", "b"}) {
    WriteScript(std::string(dir) + "/bash",
                "echo \"$0 ${TANDREL_SEEN-unset} "
                "${TANDREL_HIDDEN-unset}\"\n");
  }
  const struct {
    const char* name;
    std::optional<std::string> path, seen, hidden;  // none: unset
    const char* want;
  } steps[] = {
      {"PATH only", "{tmp}/a", {}, {}, "{tmp}/a/bash unset unset\n"},
      {"a variable set", "{tmp}/a", "1", {}, "{tmp}/a/bash 1 unset\n"},
      {"the one the filter names set too", "{tmp}/a", "1", "x",
       "{tmp}/a/bash 1 unset\n"},
      {"the variable changed", "{tmp}/a", "2", "x", "{tmp}/a/bash 2 unset\n"},
      {"PATH changed", "{tmp}/b", "2", "x", "{tmp}/b/bash 2 unset\n"},
      {"the variable unset", "{tmp}/b", {}, "x", "{tmp}/b/bash unset unset\n"},
      {"PATH unset", {}, {}, "x", kNotFound},
      {"PATH back", "{tmp}/a", {}, {}, "{tmp}/a/bash unset unset\n"},
  };
  ProgramRunner runner(
      "bash", [](std::string_view name) { return name == "TANDREL_HIDDEN"; });
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& [name, value] : {std::pair{"PATH", step.path},
                                      {"TANDREL_SEEN", step.seen},
                                      {"TANDREL_HIDDEN", step.hidden}}) {
      if (value) {
        ASSERT_EQ(::setenv(name, expand(*value).c_str(), 1), 0);
      } else {
        ASSERT_EQ(::unsetenv(name), 0);
      }
    }
    const char* const argv[] = {"bash", "-c", "x", nullptr};
    const Result<std::string> run = asText(runner.Run(argv, kMiB));
    EXPECT_EQ(run ? *run : run.error().text, expand(step.want));
  }
}

// ---- starting it ----

TEST_F(ProcessTest, FoundButNotStartableGivesForkExecError) {
  if (tandrel_test::UnderEmulation()) {
    GTEST_SKIP() << tandrel_test::kEmulatedVfork;
  }
  struct Case {
    const char* name;
    const char* content;
    const char* reason;
  } cases[] = {
      {"missing interpreter", "#!/nonexistent/interpreter\necho x\n",
       "no such file or directory"},
      {"interpreter is a directory", "#!/\necho x\n", "permission denied"},
      {"no known format", "this is not a program\n", "exec format error"},
      {"empty file", "", "exec format error"},
  };
  MakeDir("bin");
  ScopedEnv env("PATH", expand("{tmp}/bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("bin/bash", c.content, 0755);
    Result<std::string> run = runShell("echo x");
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text,
              expand("fork/exec {tmp}/bin/bash: ") + c.reason);
  }
}

// ---- how it ended ----

TEST_F(ProcessTest, ExitStatus) {
  struct Case {
    const char* command;
    const char* wantErr;  // empty: success
    int status;           // the error's exit status
  } cases[] = {
      {"exit 0", "", 0},
      {"true", "", 0},
      {"exit 256", "", 0},
      {"exit 1", "exit status 1", 1},
      {"exit 3", "exit status 3", 3},
      {"echo partial; exit 4", "exit status 4", 4},
      {"exit 78", "exit status 78", 78},
      {"exit 255", "exit status 255", 255},
      {"no-such-command-here", "exit status 127", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result<std::string> run = runShell(c.command);
    if (*c.wantErr == '\0') {
      EXPECT_TRUE(run) << run.error().text;
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().text, c.wantErr);
      EXPECT_EQ(run.error().exitStatus, c.status);
    }
  }
}

TEST_F(ProcessTest, DeathBySignal) {
  struct Case {
    const char* command;
    const char* wantErr;
    bool realTime = false;
  } cases[] = {
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
      // No core file, so that the text has no suffix.
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
      // A real-time signal has no description.
      {"kill -40 $$", "signal: signal 40", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (c.realTime && tandrel_test::UnderEmulation()) {
      std::printf("%s: %s\n", c.command,
                  tandrel_test::kEmulatedRealTimeSignals);
      continue;
    }
    Result<std::string> run = runShell(c.command);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text, c.wantErr);
    EXPECT_EQ(run.error().exitStatus, std::nullopt) << "ended by a signal";
  }
}

TEST_F(ProcessTest, CoreDumpIsNamedWhenTheSystemReportsOne) {
  const std::string command = "ulimit -c unlimited; kill -ABRT $$";
  // What the system reports for the same command, seen directly.
  const std::string bash = RealProgram("bash");
  char arg0[] = "bash", arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, bash.c_str(), nullptr, nullptr, argv, environ),
            0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const bool dumped = WCOREDUMP(status);
  if (!dumped) std::cout << "no core dump on this system\n";

  Result<std::string> run = runShell(command);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text,
            std::string("signal: aborted") + (dumped ? " (core dumped)" : ""));
}

// ---- the child's world ----

TEST_F(ProcessTest, ChildGetsOnlyStandardDescriptorsWithStdinOnDevNull) {
  // Deliberately without O_CLOEXEC: a descriptor the daemon inherited that
  // way must not reach the child either.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  // bash lists its own descriptors through a child, whose listing descriptor
  // is not among them.
  Result<std::string> run = runShell("ls -l /proc/$$/fd; exit 0");
  ::close(stray);
  ASSERT_TRUE(run) << run.error().text;

  std::map<int, std::pair<std::string, std::string>> fds;  // mode, target
  std::istringstream lines(run.value());
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t nameStart = line.rfind(' ', arrow - 1) + 1;
    fds[std::stoi(line.substr(nameStart, arrow - nameStart))] = {
        line.substr(0, line.find(' ')), line.substr(arrow + 4)};
  }
  ASSERT_EQ(fds.size(), 3u) << run.value();
  ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << run.value();
  EXPECT_EQ(fds[0].second, "/dev/null");
  EXPECT_EQ(fds[0].first, "lr-x------");  // read-only
  EXPECT_TRUE(fds[1].second.starts_with("pipe:")) << fds[1].second;
  EXPECT_TRUE(fds[2].second.starts_with("pipe:")) << fds[2].second;
  EXPECT_NE(fds[1].second, fds[2].second);
}

// A run's pipes take the lowest free descriptors, so their numbers depend on
// what else is open, and what tells the child which are its standard output
// and error is made for each pair of numbers (and kept for a few pairs).
// Runs whose pipes land on more pairs than are kept, twice over, each give
// the child /dev/null and their own two pipes.
TEST_F(ProcessTest, ChildGetsItsOwnPipesWhateverTheirDescriptorNumbers) {
  std::string failures;
  for (int round = 0; round < 2; ++round) {
    std::vector<int> held;
    for (size_t extra = 0; extra < 12; ++extra) {
      while (held.size() < extra) {
        held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      }
      const std::string mark =
          std::to_string(round) + "." + std::to_string(extra);
      const Result<std::string> run =
          runShell("readlink /proc/$$/fd/0; echo " + mark + "; echo noise >&2");
      const std::string got = run ? *run : run.error().text;
      if (got != "/dev/null\n" + mark + "\n") {
        failures += mark + ": " + got + "\n";
      }
    }
    for (int fd : held) ::close(fd);
  }
  EXPECT_EQ(failures, "");
}

// ---- the child's signal state ----
//
// What a child gets depends on the state the process was started with, which
// InitProcessSignals records once per process. So each case starts this test
// program anew as a probe, with its signals ignored and blocked from the very
// start (see support/signalStart.h); the probe does what the daemon does to
// its own signal state, runs a child that prints its signal sets, and passes
// them on.

constexpr char kProbeVariable[] = "TANDREL_SIGNAL_STATE_PROBE";
constexpr char kPrintSignals[] =
    "exec grep -E '^Sig(Blk|Ign)' /proc/self/status";

void ignoreSignal(int) {}

// In the probe, before main: records the start-up state, takes SIGINT and
// SIGTERM over, ignores SIGHUP and blocks SIGUSR2 in this thread (changes
// after start-up that the child must not see), runs the child and writes its
// output, or the error, to standard output.
[[maybe_unused]] const bool kIsProbe = [] {
  if (std::getenv(kProbeVariable) == nullptr) return false;
  InitProcessSignals();
  struct sigaction caught {};
  caught.sa_handler = ignoreSignal;
  ::sigaction(SIGINT, &caught, nullptr);
  ::sigaction(SIGTERM, &caught, nullptr);
  ::signal(SIGHUP, SIG_IGN);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
  Result<std::string> run = runShell(kPrintSignals);
  const std::string report = run ? *run : "error: " + run.error().text;
  ssize_t written = ::write(STDOUT_FILENO, report.data(), report.size());
  ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
}();

// Starts this program as the probe with exactly the signals in `ignored`
// ignored and those in `blocked` blocked, and returns what it printed.
std::string probeChildSignals(unsigned long long ignored,
                              unsigned long long blocked) {
  std::vector<std::string> env = {std::string(kProbeVariable) + "=1"};
  if (const char* path = std::getenv("PATH")) {
    env.push_back(std::string("PATH=") + path);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "probe";
  char* argv[] = {arg0, nullptr};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(fds[1], STDOUT_FILENO) < 0 ||
        tandrel_test::ApplySignalStart(ignored, blocked) != 0) {
      ::_exit(126);
    }
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out += " [probe status " + std::to_string(status) + "]";
  }
  return out;
}

TEST_F(ProcessTest, ChildStartsWithTheSignalStateTheProcessWasStartedWith) {
  if (tandrel_test::UnderEmulation()) {
    GTEST_SKIP() << tandrel_test::kEmulatedReexec;
  }
  using tandrel_test::SignalBits;
  // What the process takes over: caught, or SIGCHLD put at its default.
  const unsigned long long takenOver = SignalBits({SIGINT, SIGTERM, SIGCHLD});
  const struct {
    const char* name;
    std::vector<int> ignored;
    std::vector<int> blocked;
  } cases[] = {
      {"nothing ignored or blocked", {}, {}},
      {"SIGINT and SIGQUIT ignored", {SIGINT, SIGQUIT}, {}},
      {"SIGCHLD, SIGPIPE and SIGHUP ignored", {SIGCHLD, SIGPIPE, SIGHUP}, {}},
      // glibc's own signals, which its posix_spawn would otherwise ignore in
      // the child, and a real-time signal.
      {"signals 32, 33 and 40 ignored", {32, 33, 40}, {}},
      {"everything ignored", tandrel_test::IgnorableSignals(), {}},
      {"SIGUSR1 and signal 40 blocked", {}, {SIGUSR1, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned long long ignored = SignalBits(c.ignored);
    const unsigned long long blocked = SignalBits(c.blocked);
    const std::string out = probeChildSignals(ignored, blocked);
    const auto sets = tandrel_test::SignalSets(out);
    ASSERT_EQ(sets.count("SigIgn") + sets.count("SigBlk"), 2u) << out;
    EXPECT_EQ(sets.at("SigIgn"), ignored & ~takenOver)
        << std::hex << sets.at("SigIgn");
    EXPECT_EQ(sets.at("SigBlk"), blocked) << std::hex << sets.at("SigBlk");
  }
}

TEST_F(ProcessTest, ChildRunsInOurDirectoryEnvironmentAndProcessGroup) {
  ScopedEnv probe("TANDREL_PROBE", "a value  with spaces");
  Result<std::string> run = runShell(
      "pwd -P; printf '%s\\n' \"$TANDREL_PROBE\"; "
      "read -r _ _ _ _ pgid _ </proc/$$/stat; echo \"$pgid\"");
  ASSERT_TRUE(run) << run.error().text;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
  EXPECT_EQ(run.value(), std::string(real) + "\na value  with spaces\n" +
                             std::to_string(::getpgrp()) + "\n");
}

// ---- output ----

TEST_F(ProcessTest, KeepsStdoutOnly) {
  Result<std::string> run = runShell("echo out; echo err >&2; printf 'two'");
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run.value(), "out\ntwo");
}

TEST_F(ProcessTest, WaitsForEveryHolderOfThePipes) {
  // bash is gone long before its background child closes the pipe.
  Result<std::string> out = runShell("(sleep 0.3; echo late) & echo early");
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out.value(), "early\nlate\n");

  // The same for standard error: the marker is written before the
  // background child exits and closes it.
  Result<std::string> err = runShell(
      "(sleep 0.3; echo late >&2; echo done >marker) >/dev/null & echo early");
  ASSERT_TRUE(err) << err.error().text;
  EXPECT_EQ(err.value(), "early\n");
  EXPECT_EQ(ReadFile("marker"), "done\n");
}

// bash ends at once, but a background child it left holds standard output
// until the test removes the file "hold". bash itself is reaped as soon as it
// exits, while the run still waits for the pipe.
TEST_F(ProcessTest, ReapsTheChildAsSoonAsItExitsWhileThePipesAreHeld) {
  WriteFile("hold", "");
  std::optional<Result<std::string>> run;  // read once the runner is joined
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    run = runShell(
        "(while [ -e hold ]; do sleep 0.05; done; echo late) & "
        "echo $$ >bash.pid; echo early");
    ended = true;
  });
  pid_t bash = -1;
  auto gone = [&] { return ::kill(bash, 0) != 0 && errno == ESRCH; };
  // Not a zombie for long: gone from the process table.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < limit) {
    const std::string text = ReadFile("bash.pid");
    if (bash < 0 && text.ends_with("\n")) bash = std::stoi(text);
    if (bash > 0 && gone()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(bash, 0);
  EXPECT_TRUE(gone()) << "bash " << bash << " was not reaped";
  EXPECT_FALSE(ended) << "the run ended before the pipe closed";
  ::unlink("hold");
  runner.join();
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(*run) << run->error().text;
  EXPECT_EQ(**run, "early\nlate\n");
}

// Orphans reaped on another thread, again and again, while runs go on: every
// run still gets its own status. The runs also leave short-lived background
// children behind, which the reaper takes, as process 1 does with orphans.
TEST_F(ProcessTest, StatusesStayRightWhileOrphansAreReaped) {
  std::atomic<bool> done{false};
  std::thread reaper([&] {
    while (!done) ReapOrphans();
  });
  // Children of this process that nobody waits for.
  auto orphan = [] {
    char arg0[] = "sh", arg1[] = "-c", arg2[] = "exit 0";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = -1;
    return ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  };
  constexpr int kThreads = 3;
  constexpr int kRuns = 40;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &orphan] {
      for (int i = 0; i < kRuns; ++i) {
        if (orphan() != 0) failures[t] += "no orphan started\n";
        const int code = (t * kRuns + i) % 4;
        const std::string want =
            code == 0 ? "" : "exit status " + std::to_string(code);
        // Half of the runs end while a pipe is still held.
        const std::string command =
            i % 2 ? "(sleep 0.01) & printf x; exit " + std::to_string(code)
                  : "printf x; exit " + std::to_string(code);
        Result<std::string> run = runShell(command);
        const std::string got = run ? "" : run.error().text;
        if (got != want || (run && *run != "x")) {
          failures[t] +=
              command + " gave [" + (run ? *run : "") + "] [" + got + "]\n";
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  done = true;
  reaper.join();
  ReapOrphans();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
}

// A real signal, whose handler was installed without SA_RESTART, interrupts
// the runner's blocking calls again and again: the poll on the pipes, and
// the wait for a bash that has closed its pipes and runs on for a while.
// Each call goes on, and the run ends with the child's own status. The wait
// is the pidfd's, the pidfd's poll (no waitid(P_PIDFD)), or by pid (no
// pidfd_open), as the kernel allows.
TEST_F(ProcessTest, SignalsInterruptingTheRunnerChangeNothing) {
  using tandrel_test::SyscallFailure;
  const struct {
    const char* name;
    std::vector<SyscallFailure> failures;
  } cases[] = {
      {"waitid(P_PIDFD)", {}},
      {"no waitid(P_PIDFD)",
       {{.nr = __NR_waitid,
         .err = EINVAL,
         .when = SyscallFailure::When::kArgEquals,
         .arg = 0,
         .value = P_PIDFD}}},
      {"no pidfd_open", {{.nr = __NR_pidfd_open, .err = ENOSYS}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.failures.empty() && tandrel_test::UnderEmulation()) {
      std::printf("%s: %s\n", c.name, tandrel_test::kEmulatedSeccomp);
      continue;
    }
    // The signal's handler is the process's: set in a child of its own.
    const std::string report = tandrel_test::ReportFromChild([&] {
      // The first row installs no filter at all, so it runs under the
      // emulator too.
      if (!c.failures.empty()) {
        if (const std::string failed =
                tandrel_test::FailSystemCalls(c.failures);
            !failed.empty()) {
          return failed;
        }
      }
      std::optional<Result<std::string>> run;
      std::atomic<bool> done{false};
      std::thread runner([&] {
        run = runShell("printf early; exec >&- 2>&-; sleep 0.3; exit 3");
        done = true;
      });
      int delivered = 0;
      {
        tandrel_test::Interrupter signals;
        signals.Storm(runner.native_handle());
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        delivered = tandrel_test::Interrupter::Delivered();
      }
      runner.join();
      return (*run ? "output " + **run : (*run).error().text) +
             (delivered > 0 ? ", interrupted" : ", never interrupted");
    });
    EXPECT_EQ(report, "exit status 3, interrupted");
  }
}

TEST_F(ProcessTest, KeepsAtMostTheLimit) {
  struct Case {
    size_t limit;
    const char* want;
  } cases[] = {{0, ""}, {3, "abc"}, {5, "abcde"}, {6, "abcdef"}, {7, "abcdef"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Result<std::string> run = runShell("printf abc; printf def", c.limit);
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(run.value(), c.want);
  }
}

TEST_F(ProcessTest, ReadsAndDropsOutputPastTheLimit) {
  // Numbered lines far past the limit; the writer only finishes when all of
  // it is read.
  const size_t limit = kMiB + 5;
  Result<std::string> run = runShell(
      "seq 1 10000000 | head -c 8388608; echo end >marker; exit 5", limit);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, "exit status 5");
  EXPECT_EQ(ReadFile("marker"), "end\n");

  Result<OutputBuffer> kept = RunProgram(
      "bash", {"bash", "-c", "seq 1 10000000 | head -c 52428800"}, limit);
  ASSERT_TRUE(kept) << kept.error().text;
  std::string want;
  for (int i = 1; want.size() < limit; ++i) want += std::to_string(i) + "\n";
  want.resize(limit);
  EXPECT_EQ(kept->size(), limit);
  EXPECT_EQ(kept->view(), want);
  // What that costs in memory (the kept bytes' pages and nothing more) is
  // the output buffer's own contract, checked in outputBuffer_test.cpp.
}

// What the runner drops (all of standard error, and standard output past the
// limit) goes to /dev/null through splice where it can; a sandbox may refuse
// splice with any error. Whatever it answers, the pipes are read to their end
// and the child never writes into a closed one: a command that writes to both
// long after the limit ends with its own status.
TEST_F(ProcessTest, DropsOutputWhateverSpliceAnswers) {
  if (tandrel_test::UnderEmulation()) {
    GTEST_SKIP() << tandrel_test::kEmulatedSeccomp;
  }
  const struct {
    const char* name;
    int err;  // 0: splice allowed
  } cases[] = {
      {"splice allowed", 0},
      {"EINVAL", EINVAL},
      {"EPERM", EPERM},
      {"ENOSYS", ENOSYS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = tandrel_test::ReportFromChild([&] {
      if (c.err != 0) {
        const std::string failed =
            tandrel_test::FailSystemCalls({{.nr = __NR_splice, .err = c.err}});
        if (!failed.empty()) return failed;
      }
      Result<std::string> run = runShell(
          "for i in $(seq 1 2000); do echo \"line $i\" >&2; echo \"out $i\"; "
          "done; exit 3",
          5);
      return run ? "ok " + *run : run.error().text;
    });
    EXPECT_EQ(report, "exit status 3");
  }
}

TEST_F(ProcessTest, FullStderrPipeDoesNotStallTheRun) {
  // Far more than a pipe holds, written before anything reaches stdout.
  Result<std::string> run =
      runShell("head -c 4194304 /dev/zero >&2; echo done");
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run.value(), "done\n");
}

TEST_F(ProcessTest, SeveralThreadsRunAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 15;
  ProgramRunner shared("bash");
  // Each thread through RunProgram, or all of them through one runner.
  const struct {
    const char* name;
    bool throughRunner;
  } ways[] = {{"RunProgram", false}, {"one ProgramRunner", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures, &way, &shared] {
        for (int i = 0; i < kRuns; ++i) {
          const std::string want = std::to_string(t) + "-" + std::to_string(i);
          const std::string command =
              "printf %s " + want + "; exit " + std::to_string(i % 2);
          const char* const argv[] = {"bash", "-c", command.c_str(), nullptr};
          Result<std::string> run = way.throughRunner
                                        ? asText(shared.Run(argv, kMiB))
                                        : runShell(command);
          const std::string wantErr = i % 2 ? "exit status 1" : "";
          if ((i % 2 == 0 && (!run || *run != want)) ||
              (i % 2 == 1 && (run || run.error().text != wantErr))) {
            failures[t] += "run " + want + " gave [" + (run ? *run : "") +
                           "] [" + (run ? "" : run.error().text) + "]\n";
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
  }
}

}  // namespace
}  // namespace platform
