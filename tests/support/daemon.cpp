#include "support/daemon.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

Daemon::~Daemon() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = Path("stdout");
  const std::string err = Path("stderr");
  switch (options.stdoutTo) {
    case StartOptions::Output::kFile:
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      break;
    case StartOptions::Output::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case StartOptions::Output::kDevFull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case StartOptions::Output::kDescriptor:
      // dup2 leaves the copy on 1 without close-on-exec.
      posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string work = Path("work");
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Whatever this test runner inherited (ctest started in the background has
  // SIGINT ignored), the daemon starts with the defaults, unless the case
  // wants SIGINT ignored: then it inherits this process's SIG_IGN.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  if (!options.sigintIgnored) sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = {"PATH=" + Path("bin") + ":/usr/bin:/bin",
                                  "TZ=UTC0"};
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.wrapper;
  args.push_back(bin);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (options.sigintIgnored) ::sigaction(SIGINT, &ignore, &old);
  startedAt_ = std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  const int rc =
      ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  if (options.sigintIgnored) ::sigaction(SIGINT, &old, nullptr);

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "posix_spawn %s: %s\n", argv[0], std::strerror(rc));
    pid_ = -1;
    return false;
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

std::string Daemon::Stdout() const { return ReadFile(Path("stdout")); }

std::string Daemon::Stderr() const { return ReadFile(Path("stderr")); }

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
      [&] { return hasSignal(statusSignalSet(pid_, "SigCgt"), sig); }, limit);
}

bool Daemon::WaitUntilDelivered(int sig, std::chrono::seconds limit) const {
  return WaitFor(
      [&] {
        return !hasSignal(statusSignalSet(pid_, "ShdPnd"), sig) &&
               !hasSignal(statusSignalSet(pid_, "SigPnd"), sig);
      },
      limit);
}

void Daemon::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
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
