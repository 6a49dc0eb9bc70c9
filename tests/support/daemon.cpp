#include "support/daemon.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/signalStart.h"
#include "support/tempDir.h"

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
  std::memcpy(&eh, elf.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    const size_t at = eh.e_phoff + i * eh.e_phentsize;
    if (at + sizeof(Elf64_Phdr) > elf.size()) return false;
    Elf64_Phdr ph;
    std::memcpy(&ph, elf.data() + at, sizeof ph);
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

// The hexadecimal signal set on the line "<field>:\t..." of
// /proc/<pid>/status, or 0 when it cannot be read.
unsigned long long statusSignalSet(pid_t pid, const std::string& field) {
  const std::string status =
      ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::string key = "\n" + field + ":";
  size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size(), nullptr, 16);
}

bool hasSignal(unsigned long long set, int sig) {
  return (set >> (sig - 1)) & 1;
}

std::vector<std::string> messages(const std::string& text,
                                  const std::regex& header) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(text)) {
    std::smatch m;
    if (std::regex_search(line, m, header,
                          std::regex_constants::match_continuous)) {
      out.push_back(line.substr(m.length(0)));
    } else {
      out.push_back("BAD LINE: " + line);
    }
  }
  if (!text.empty() && text.back() != '\n') {
    out.back() = "BAD LINE: " + SplitLines(text).back();
  }
  return out;
}

const std::regex& logHeader() {
  static const std::regex re(
      R"(\[norvane-agent-daemon\](\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) )"
      R"(TandrelApplication\.cpp:[1-9]\d*: )");
  return re;
}

}  // namespace

Daemon::Daemon() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/tandrel-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root_ = pattern;
  stdoutPath_ = Path("stdout");
  stderrPath_ = Path("stderr");
  std::filesystem::create_directories(Path("work/config"));
  std::filesystem::create_directories(Path("bin"));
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

Daemon::Daemon(const Daemon& deployment, const std::string& name)
    : root_(deployment.root_),
      ownsRoot_(false),
      stdoutPath_(Path(name + ".stdout")),
      stderrPath_(Path(name + ".stderr")) {}

Daemon::~Daemon() {
  if (pid_ > 0 && !status_) {
    // Under unshare --kill-child, the daemon goes with unshare, and every
    // process of its namespace with the daemon.
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!ownsRoot_) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string Daemon::Path(const std::string& rel) const {
  return root_ + "/" + rel;
}

void Daemon::WriteConfig(const std::string& content) const {
  WriteFile(Path("work/config/application.properties"), content);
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

  std::vector<std::string> env = {"PATH=" + Path("bin") + ":/usr/bin:/bin",
                                  "TZ=UTC0"};
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.wrapper;
  if (options.pidNamespace) {
    const std::vector<std::string> unshare = {
        "/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
    args.insert(args.begin(), unshare.begin(), unshare.end());
  }
  args.push_back(bin);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<int> ignored = options.ignoredSignals;
  if (options.sigintIgnored) ignored.push_back(SIGINT);
  const unsigned long long ignoredBits = SignalBits(ignored);
  const unsigned long long blockedBits = SignalBits(options.blockedSignals);
  const std::string work = Path("work");

  // The child reports a failure before exec through this pipe, which exec
  // closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  startedAt_ = std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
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
    if (int err = ApplySignalStart(ignoredBits, blockedBits); err != 0) {
      fail(err);
    }
    ::execve(argv[0], argv.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (pid_ < 0 || got > 0) {
    std::fprintf(stderr, "starting %s: %s\n", argv[0],
                 std::strerror(pid_ < 0 ? errno : childErr));
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  daemonPid_ = pid_;
  if (options.pidNamespace) {
    // unshare forks the namespace's first process, which becomes the daemon.
    daemonPid_ = -1;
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

std::vector<std::string> Daemon::FakeTimeEnv(std::time_t start) {
  fakeStart_ = start;
  fakeShift_ = 0;
  WriteFile(Path("faketime"), "@" + UtcText(start) + "\n");
  return {std::string("LD_PRELOAD=") + kFakeTimeLib,
          "FAKETIME_TIMESTAMP_FILE=" + Path("faketime"), "FAKETIME_NO_CACHE=1",
          "FAKETIME_DONT_FAKE_MONOTONIC=1"};
}

void Daemon::ShiftFakeTime(long seconds) {
  // "@time" would restart the clock there whenever the daemon next reads
  // it, however late; an offset from the real clock moves it at once. The
  // daemon's clock started at fakeStart_ when it was started.
  fakeShift_ += seconds;
  const double offset =
      static_cast<double>(fakeStart_ + fakeShift_) - startedAt_;
  char text[64];
  std::snprintf(text, sizeof text, "%+.3f\n", offset);
  // libfaketime reads the file at every call: it must never see it half
  // written.
  WriteFile(Path("faketime.new"), text);
  std::filesystem::rename(Path("faketime.new"), Path("faketime"));
}

std::string Daemon::Stdout() const { return ReadFile(stdoutPath_); }

std::string Daemon::Stderr() const { return ReadFile(stderrPath_); }

bool Daemon::WaitFor(const std::function<bool()>& done,
                     std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool Daemon::WaitForLines(size_t n, std::chrono::seconds limit) const {
  return WaitFor(
      [&] {
        const std::string out = Stdout();
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >=
               n;
      },
      limit);
}

bool Daemon::WaitUntilCaught(int sig, std::chrono::seconds limit) const {
  return WaitFor(
      [&] { return hasSignal(statusSignalSet(daemonPid_, "SigCgt"), sig); },
      limit);
}

bool Daemon::WaitUntilDelivered(int sig, std::chrono::seconds limit) const {
  return WaitFor(
      [&] {
        return !hasSignal(statusSignalSet(daemonPid_, "ShdPnd"), sig) &&
               !hasSignal(statusSignalSet(daemonPid_, "SigPnd"), sig);
      },
      limit);
}

void Daemon::Signal(int sig) const {
  if (daemonPid_ > 0) ::kill(daemonPid_, sig);
}

bool Daemon::Running() {
  if (status_) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) status_ = status;
  return !status_;
}

std::optional<int> Daemon::WaitExit(std::chrono::seconds limit) {
  WaitFor([&] { return !Running(); }, limit);
  return status_;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string text = ReadFile(task.path().string() + "/children");
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) children.push_back(std::stoi(text.substr(at, end - at)));
      at = end + 1;
    }
  }
  return children;
}

std::string DaemonBinary() {
  const char* env = std::getenv("TANDREL_BIN");
  return env != nullptr ? env : "";
}

bool PortableBuild() { return std::string_view(TANDREL_LINK) == "static"; }

::testing::AssertionResult CanFakeTime() {
  if (!std::filesystem::exists(kFakeTimeLib)) {
    return ::testing::AssertionFailure() << "libfaketime is not installed";
  }
  const std::string bin = DaemonBinary();
  if (bin.empty())
    return ::testing::AssertionFailure() << "TANDREL_BIN is not set";
  if (!namesInterpreter(bin)) {
    return ::testing::AssertionFailure()
           << bin
           << " names no program interpreter (it is linked statically), so "
              "libfaketime cannot be preloaded into it";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ExitedWith(std::optional<int> status, int code) {
  if (!status) return ::testing::AssertionFailure() << "still running";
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
  if (WTERMSIG(*status) != sig) {
    return ::testing::AssertionFailure()
           << "ended by signal " << WTERMSIG(*status);
  }
  return ::testing::AssertionSuccess();
}

std::string UtcLogName(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%d.log", &tm);
  return name;
}

std::string UtcText(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> LogMessages(const std::string& text) {
  return messages(text, logHeader());
}

std::vector<std::string> LogMessagesAnySource(const std::string& text) {
  static const std::regex header(
      R"(\[norvane-agent-daemon\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
      R"([^ /:]+:[1-9]\d*: )");
  return messages(text, header);
}

std::vector<std::string> StderrMessages(const std::string& text) {
  static const std::regex header(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return messages(text, header);
}

std::optional<std::time_t> LogLineTime(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, logHeader(),
                         std::regex_constants::match_continuous)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return ::timegm(&tm);
}

}  // namespace tandrel_test
