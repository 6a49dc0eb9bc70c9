/*
 * Runs the daemon under test as a child process inside a temporary directory tree and lets a test
 * configure it, signal it and watch it through its output files, /proc or an emulator's trace.
 * Start prepares arguments, environment and signal masks, forks, and learns over a pipe whether
 * exec worked. pid_ is the direct child, which Running and the destructor reap; daemonPid_ is the
 * process that gets the signals, and differs from pid_ only in a PID namespace. The functions at
 * the end look at the binary or turn raw wait statuses into test results.
 */
#include "support/daemon.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "support/emulation.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/procfs.h"
#include "support/sanitizer.h"
#include "support/signalStart.h"
#include "support/tempDir.h"
#include "support/waitFor.h"

namespace tandrel_test {

namespace {

// One line of `ps -ef`'s header; the probe reads column 2 of the lines below.
constexpr char kPsHeader[] =
    "UID          PID    PPID  C STIME TTY          TIME CMD";

// Whether the program at `path` is a 64-bit ELF file that names a program
// interpreter, that is, one linked dynamically, into which LD_PRELOAD can
// load a library.
bool namesInterpreter(const std::string& path) {
  const std::string elf = ReadFile(path);
  if (elf.size() < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr eh;
  // Copied out rather than cast in place, because the string's bytes need not be aligned for the
  // struct.
  std::memcpy(&eh, elf.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    const size_t at = eh.e_phoff + i * eh.e_phentsize;
    // A program header table that runs past the end of a truncated file counts as no interpreter.
    if (at + sizeof(Elf64_Phdr) > elf.size()) return false;
    Elf64_Phdr ph;
    std::memcpy(&ph, elf.data() + at, sizeof ph);
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

// The signal set `field` ("SigCgt", "SigPnd", ...) of process `pid`, or 0
// when it cannot be read.
unsigned long long statusSignalSet(pid_t pid, const std::string& field) {
  return SignalSets(
      ReadFile("/proc/" + std::to_string(pid) + "/status"))[field];
}

// "SIGTERM" for SIGTERM, as the emulator's trace names it.
std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return std::string("SIG") + (abbrev != nullptr ? abbrev : "?");
}

// Bit 0 stands for signal 1, so SIGTERM, 15, is tested at bit 14 (0x4000). `sig` must be at least
// 1.
bool hasSignal(unsigned long long set, int sig) {
  return (set >> (sig - 1)) & 1;
}

}  // namespace

Daemon::Daemon() {
  root_ = MakeTempDir("tandrel-e2e");
  stdoutPath_ = Path("stdout");
  stderrPath_ = Path("stderr");
  std::filesystem::create_directories(Path("work/config"));
  std::filesystem::create_directories(Path("bin"));
  // Each run appends the current epoch second to ps-calls, which PsCalls parses, then prints the
  // header and whatever SetProcessTable last wrote. The paths stand in single quotes, so the root
  // must not contain one.
  WriteFile(Path("bin/ps"),
            "#!/bin/sh\n"
            "# Stands in for ps: a header and the lines of ps-table.\n"
            "date +%s >> '" +
                Path("ps-calls") +
                "'\n"
                "echo '" +
                kPsHeader +
                "'\n"
                "cat '" +
                Path("ps-table") + "' 2>/dev/null\n",
            0755);
  SetProcessTable("");
}

// Shares the tree of `deployment`, which must outlive this object because it alone removes the
// directory. The name prefix keeps the two daemons' output apart, and also the clock and trace
// files, whose names derive from stdoutPath_.
Daemon::Daemon(const Daemon& deployment, const std::string& name)
    : root_(deployment.root_),
      ownsRoot_(false),
      stdoutPath_(Path(name + ".stdout")),
      stderrPath_(Path(name + ".stderr")) {}

Daemon::~Daemon() {
  // Once status_ is set the child has been reaped and its number may belong to another process, so
  // it must not be killed.
  if (pid_ > 0 && !status_) {
    // Under unshare --kill-child, the daemon goes with unshare, and every
    // process of its namespace with the daemon.
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (ownsRoot_) RemoveTree(root_);
}

std::string Daemon::Path(const std::string& rel) const {
  return root_ + "/" + rel;
}

void Daemon::WriteConfig(const std::string& content) const {
  WriteFile(Path("work/config/application.properties"), content);
}

// Goes through WriteConfig, so it and a direct call to WriteConfig write the same
// application.properties.
void Daemon::WriteStartScript(const std::string& body) const {
  WriteConfig(std::string("startPath=") + kStartScript + "\n");
  WriteFile(Path("start.sh"), body);
}

void Daemon::SetProcessTable(const std::string& lines) const {
  WriteFile(Path("ps-table"), lines);
}

std::vector<std::time_t> Daemon::PsCalls() const {
  std::vector<std::time_t> calls;
  for (const std::string& line : SplitLines(ReadFile(Path("ps-calls")))) {
    calls.push_back(static_cast<std::time_t>(std::stoll(line)));
  }
  return calls;
}

bool Daemon::Start(bool sigintIgnored) {
  StartOptions options;
  options.sigintIgnored = sigintIgnored;
  return Start(options);
}

bool Daemon::Start(const StartOptions& options) {
  const std::string bin = DaemonBinary();
  if (bin.empty()) {
    std::fprintf(stderr, "TANDREL_BIN is not set\n");
    return false;
  }
  if (options.realPs) std::filesystem::remove(Path("bin/ps"));

  // The environment is built from nothing: the daemon inherits no variable of the test process
  // except what is added here.
  std::vector<std::string> env = {"PATH=" + Path("bin") + ":/usr/bin:/bin",
                                  "TZ=" + options.zone};
  // Drops the clock of an earlier start, so that Clock throws unless this start asks for one.
  clock_.reset();
  if (options.fakeClockStart) {
    clock_ = std::make_unique<TestClock>(
        stdoutPath_ + ".clock",
        std::chrono::system_clock::from_time_t(*options.fakeClockStart),
        options.clockHeld);
    const std::vector<std::string> entries = clock_->Environment();
    env.insert(env.end(), entries.begin(), entries.end());
    // The AddressSanitizer runtime wants to be the first library loaded; the
    // preloaded one comes before it.
    if (kAddressSanitizer) {
      env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, which must not grow or change from here until
  // exec. The same holds for `args` and argv below.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The command is assembled from the outside in: unshare, the wrapper, the emulator with its
  // options, then the daemon. Each program starts the one after it.
  std::vector<std::string> args = options.wrapper;
  if (options.pidNamespace) {
    const std::vector<std::string> unshare = {
        "/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
    args.insert(args.begin(), unshare.begin(), unshare.end());
  }
  // The emulator logs the daemon's system calls and the signals it takes
  // into a file of its own, where WaitUntilCaught and WaitUntilDelivered
  // look.
  if (const std::vector<std::string> emulator = Emulator(); !emulator.empty()) {
    tracePath_ = stdoutPath_ + ".trace";
    // WaitUntilDelivered compares these counts with the trace, so signals sent to an earlier
    // daemon must not count.
    sent_.clear();
    args.insert(args.end(), emulator.begin(), emulator.end());
    args.insert(args.end(), {"-d", "strace", "-D", tracePath_});
  }
  args.push_back(bin);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<int> ignored = options.ignoredSignals;
  if (options.sigintIgnored) ignored.push_back(SIGINT);
  const unsigned long long ignoredBits = SignalBits(ignored);
  const unsigned long long blockedBits = SignalBits(options.blockedSignals);
  // Masks, paths and pointer arrays are all ready before the fork, since allocating in the child
  // could hang on a lock that another thread held at that moment.
  const std::string work = Path("work");

  // The child reports a failure before exec through this pipe, which exec
  // closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only system calls from here on: this process may have other threads.
    auto fail = [&](int err) {
      ssize_t ignore = ::write(report[1], &err, sizeof err);
      (void)ignore;
      ::_exit(127);
    };
    auto openOn = [&](const char* path, int flags, int target) {
      const int fd = ::open(path, flags | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, target) < 0) fail(errno);
      if (fd != target) ::close(fd);
    };
    openOn("/dev/null", O_RDONLY, STDIN_FILENO);
    switch (options.stdoutTo) {
      case StartOptions::Output::kFile:
        openOn(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
               STDOUT_FILENO);
        break;
      // Nothing to open: descriptor 1 is closed further down, after stderr's file is opened, as
      // open hands out the lowest free number.
      case StartOptions::Output::kClosed:
        break;
      case StartOptions::Output::kDevFull:
        openOn("/dev/full", O_WRONLY, STDOUT_FILENO);
        break;
      case StartOptions::Output::kDescriptor:
        // dup2 leaves the copy on 1 without close-on-exec.
        if (::dup2(options.stdoutFd, STDOUT_FILENO) < 0) fail(errno);
        break;
    }
    openOn(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
    if (options.stdoutTo == StartOptions::Output::kClosed) {
      ::close(STDOUT_FILENO);
    }
    if (::chdir(work.c_str()) != 0) fail(errno);
    // Comes last before exec, which keeps ignored signals and the blocked mask but resets handlers
    // to the default.
    if (int err = ApplySignalStart(ignoredBits, blockedBits); err != 0) {
      fail(err);
    }
    ::execve(argv[0], argv.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t got;
  // Blocks until the child has either run exec, which closes the write end and gives 0 bytes, or
  // sent its errno. With a wrapper, unshare or an emulator, success means only that the outermost
  // program started.
  do {
    got = ::read(report[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (pid_ < 0 || got > 0) {
    std::fprintf(stderr, "starting %s: %s\n", argv[0],
                 std::strerror(pid_ < 0 ? errno : childErr));
    // Reaps the child that exited with 127; pid_ then goes to -1 so that the destructor leaves it
    // alone.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  daemonPid_ = pid_;
  if (options.pidNamespace) {
    // unshare forks the namespace's first process, which becomes the daemon.
    daemonPid_ = -1;
    // Ends early if unshare itself exits. The number found is the daemon's in the test's own
    // namespace, the one that kill and /proc need here; inside its namespace the daemon is process
    // 1.
    WaitFor(
        [&] {
          const std::vector<pid_t> children = ChildrenOf(pid_);
          if (!children.empty()) daemonPid_ = children.front();
          return daemonPid_ > 0 || !Running();
        },
        std::chrono::seconds(30));
    if (daemonPid_ < 0) {
      std::fprintf(stderr, "unshare started no daemon\n");
      return false;
    }
  }
  return true;
}

TestClock& Daemon::Clock() {
  if (!clock_) throw std::logic_error("the daemon was started without a clock");
  return *clock_;
}

std::string Daemon::Stdout() const { return ReadFile(stdoutPath_); }

std::string Daemon::Stderr() const { return ReadFile(stderrPath_); }

std::vector<std::string> Daemon::LogNames() const {
  return DirectoryNames(Path("work/log"));
}

std::string Daemon::DayFile() const {
  const std::vector<std::string> files = LogNames();
  // With no file, or with two or more, there is no single day file to name, so the path is empty
  // and DayFileText returns empty text.
  return files.size() == 1 ? Path("work/log/" + files[0]) : "";
}

std::string Daemon::DayFileText() const {
  const std::string path = DayFile();
  return path.empty() ? "" : ReadFile(path);
}

bool Daemon::WaitForLines(size_t n, std::chrono::seconds limit) const {
  // Compares with >= because several lines may arrive between two looks at the file.
  return WaitFor([&] { return LineCount(Stdout()) >= n; }, limit);
}

bool Daemon::WaitUntilCaught(int sig, std::chrono::seconds limit) const {
  // The trace is a history, so a match stays true even if the action changes later, while the
  // /proc reading below shows the present state.
  if (!tracePath_.empty()) {
    // "1234 rt_sigaction(SIGTERM,0x0000005502821398,NULL) = 0": a new
    // action; a query names NULL first.
    const std::string set = " rt_sigaction(" + SignalName(sig) + ",0x";
    return WaitFor(
        [&] { return ReadFile(tracePath_).find(set) != std::string::npos; },
        limit);
  }
  return WaitFor(
      [&] { return hasSignal(statusSignalSet(daemonPid_, "SigCgt"), sig); },
      limit);
}

bool Daemon::WaitUntilDelivered(int sig, std::chrono::seconds limit) const {
  if (!tracePath_.empty()) {
    // "--- SIGTERM {si_signo=SIGTERM, ...} ---" for each one taken.
    const std::string taken = "--- " + SignalName(sig) + " ";
    // Only signals sent through Signal are counted. After two SIGTERMs the trace must hold two
    // such lines; with none sent, the first check succeeds.
    const int sent = sent_.count(sig) != 0 ? sent_.at(sig) : 0;
    return WaitFor(
        [&] {
          const std::string trace = ReadFile(tracePath_);
          int seen = 0;
          for (size_t at = trace.find(taken); at != std::string::npos;
               at = trace.find(taken, at + 1)) {
            ++seen;
          }
          return seen >= sent;
        },
        limit);
  }
  // A signal sent to the whole process waits in ShdPnd, one aimed at the thread in SigPnd. Call
  // this after Signal, or there is nothing pending to wait for. A process that is gone reads as 0
  // and so counts as delivered.
  return WaitFor(
      [&] {
        return !hasSignal(statusSignalSet(daemonPid_, "ShdPnd"), sig) &&
               !hasSignal(statusSignalSet(daemonPid_, "SigPnd"), sig);
      },
      limit);
}

void Daemon::Signal(int sig) const {
  // The check matters: kill with -1 would signal every process the test may reach, and with 0 its
  // own process group.
  if (daemonPid_ > 0) {
    ::kill(daemonPid_, sig);
    ++sent_[sig];
  }
}

bool Daemon::Stop(std::chrono::seconds limit) const {
  // Before the handler is installed, SIGTERM's default action would end the daemon without its own
  // shutdown code. Stop does not wait for the exit; WaitExit does.
  if (!WaitUntilCaught(SIGTERM, limit)) return false;
  Signal(SIGTERM);
  return true;
}

bool Daemon::Running() {
  // A child can be reaped only once, so the status is kept and later calls answer from it. In a
  // PID namespace this watches unshare, not the daemon.
  if (status_) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) status_ = status;
  return !status_;
}

std::optional<int> Daemon::WaitExit(std::chrono::seconds limit) {
  WaitFor([&] { return !Running(); }, limit);
  // Empty if the limit passed first. Otherwise this is the raw wait status: an exit with 3 is 768
  // on Linux, to be decoded by ExitedWith or KilledBy.
  return status_;
}

std::string DaemonBinary() {
  const char* env = std::getenv("TANDREL_BIN");
  return env != nullptr ? env : "";
}

std::time_t TodayUtcAt(const std::string& time) {
  // Keeps ten characters, the length of a date such as 2024-05-01, and appends the given time of
  // day.
  return UtcTime(UtcText(std::time(nullptr)).substr(0, 10) + " " + time);
}

// Comparing through string_view compares the text; two bare literals would compare as pointers.
bool PortableBuild() { return std::string_view(TANDREL_LINK) == "static"; }

::testing::AssertionResult CanUseTestClock() {
  // The first check to fail supplies the message that the test prints.
  if (::testing::AssertionResult built = TestClockBuilt(); !built) {
    return built;
  }
  return CanPreload();
}

::testing::AssertionResult CanPreload() {
  const std::string bin = DaemonBinary();
  if (bin.empty())
    return ::testing::AssertionFailure() << "TANDREL_BIN is not set";
  if (!namesInterpreter(bin)) {
    return ::testing::AssertionFailure()
           << bin
           << " names no program interpreter (it is linked statically), so "
              "no library can be preloaded into it";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ExitedWith(std::optional<int> status, int code) {
  if (!status) return ::testing::AssertionFailure() << "still running";
  // WEXITSTATUS has meaning only for a normal exit, so death by a signal is sorted out first.
  if (!WIFEXITED(*status)) {
    return ::testing::AssertionFailure()
           << "ended by signal " << WTERMSIG(*status);
  }
  if (WEXITSTATUS(*status) != code) {
    return ::testing::AssertionFailure()
           << "exit status " << WEXITSTATUS(*status);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult KilledBy(std::optional<int> status, int sig) {
  if (!status) return ::testing::AssertionFailure() << "still running";
  if (!WIFSIGNALED(*status)) {
    return ::testing::AssertionFailure()
           << "exit status " << WEXITSTATUS(*status);
  }
  // WTERMSIG masks off the core dump flag: an abort that dumped core has raw status 134 and still
  // compares as 6.
  if (WTERMSIG(*status) != sig) {
    return ::testing::AssertionFailure()
           << "ended by signal " << WTERMSIG(*status);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tandrel_test
