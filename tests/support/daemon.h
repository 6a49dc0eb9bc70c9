#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandrel_test {

/// The daemon's own message texts that the end-to-end cases look for.
namespace msg {
inline constexpr char kStartPath[] = "Agent startPath---------";
inline constexpr char kBanner[] =
    "Tandrel started successfully. v1.3 . "
    "Watchdog for norvane-agent-release; stop it with Ctrl-C.";
inline constexpr char kStopping[] = "收到退出信号，正在停止定时任务...";
inline constexpr char kExited[] = "Tandrel 已安全退出。";
inline constexpr char kAgentMissing[] =
    "检测到norvane-agent-release进程不存在，开始唤醒执行脚本:  ";
inline constexpr char kStarted[] = "唤醒完成:  ";
inline constexpr char kStartFailed[] = "唤醒错误 err:  ";
inline constexpr char kProbeFailed[] =
    "检测norvane-agent-release进程是否存活 err:  ";
inline constexpr char kFatal[] = "程序发生致命错误，即将退出: ";
}  // namespace msg

/// libfaketime's preload library as Debian installs it.
inline constexpr char kFakeTimeLib[] =
    "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

/// How one run of the daemon differs from the plain one (see Daemon).
struct StartOptions {
  /// Starts it with SIGINT ignored, as a job started in the background by a
  /// non-interactive shell is (the same as SIGINT in ignoredSignals).
  bool sigintIgnored = false;
  /// Signals the daemon starts with ignored, and blocked; every other signal
  /// starts at its default action and unblocked, the C library's internal
  /// signals 32 and 33 included.
  std::vector<int> ignoredSignals;
  std::vector<int> blockedSignals;
  /// Entries "NAME=value" added to the daemon's environment.
  std::vector<std::string> env;
  /// Standard output: <root>/stdout, closed, /dev/full, or this process's
  /// descriptor `stdoutFd`.
  enum class Output { kFile, kClosed, kDevFull, kDescriptor };
  Output stdoutTo = Output::kFile;
  int stdoutFd = -1;
  /// A program, with its first arguments, that the daemon is started
  /// through: the daemon's path comes as its last argument. It must end by
  /// executing the daemon in its own place (as `unshare` without --fork and
  /// `sh -c '... exec "$0"'` do), so that pid() is the daemon's.
  std::vector<std::string> wrapper;
  /// Runs the daemon as process 1 of a PID namespace of its own, with /proc
  /// mounted for it (`unshare --pid --fork --mount-proc --kill-child`, which
  /// needs root). pid() is then the daemon's pid as this process sees it,
  /// and the exit status is the daemon's, passed on by unshare.
  bool pidNamespace = false;
  /// Leaves the real `ps` to the probe instead of the fake one (with
  /// pidNamespace, it shows the namespace's processes only).
  bool realPs = false;
};

/// One run of the real daemon (the binary named by TANDREL_BIN) in a
/// deployment of its own, made under $TMPDIR (or /tmp) and removed afterwards:
///
///   <root>/work/        the daemon's working directory (config/, log/)
///   <root>/bin/ps       a fake ps, first in PATH: it prints a header and the
///                       lines of <root>/ps-table, and appends the time of
///                       each call (whole seconds since the epoch) to
///                       <root>/ps-calls
///   <root>/stdout, <root>/stderr   the daemon's standard output and error
///
/// The daemon runs with PATH=<root>/bin:/usr/bin:/bin and TZ=UTC0 and nothing
/// else in its environment but what StartOptions adds, standard input on
/// /dev/null, and every signal at its default action and unblocked, unless
/// StartOptions says otherwise (it is started with fork and exec, see
/// support/signalStart.h). So nothing on the machine looks like the agent,
/// whatever runs there. A daemon still running at the end is killed
/// (SIGKILL, by its pid) and reaped. Not thread-safe.
class Daemon {
 public:
  Daemon();
  /// Another daemon in the deployment of `deployment` (the same working
  /// directory, configuration and PATH), with its standard output and error
  /// in <root>/<name>.stdout and <root>/<name>.stderr. The deployment stays
  /// when it goes.
  Daemon(const Daemon& deployment, const std::string& name);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// `rel` under the deployment's root, e.g. Path("work/log").
  std::string Path(const std::string& rel) const;
  /// Writes work/config/application.properties.
  void WriteConfig(const std::string& content) const;
  /// The lines the fake ps shows below its header, each ending in "\n".
  void SetProcessTable(const std::string& lines) const;
  /// The times of the fake ps's calls so far, oldest first.
  std::vector<std::time_t> PsCalls() const;

  /// Starts the daemon; false (with the reason on stderr) if it cannot be
  /// spawned. With `sigintIgnored` the daemon starts with SIGINT ignored, as
  /// a job started in the background by a non-interactive shell does.
  bool Start(bool sigintIgnored = false);
  /// Starts the daemon as `options` say.
  bool Start(const StartOptions& options);
  /// The daemon's pid (in a PID namespace of its own: as this process sees
  /// it), or -1 before Start.
  pid_t pid() const { return daemonPid_; }

  /// Entries for StartOptions::env that preload libfaketime into the daemon
  /// (and so into its children) with its wall clock starting at `start` and
  /// its monotonic clock real. The clock is read from a file at every call,
  /// so ShiftFakeTime can move it while the daemon runs.
  std::vector<std::string> FakeTimeEnv(std::time_t start);
  /// Moves the wall clock of a daemon started with FakeTimeEnv by `seconds`,
  /// forward or back, at once. Children started afterwards get the moved
  /// clock.
  void ShiftFakeTime(long seconds);

  std::string Stdout() const;
  std::string Stderr() const;

  /// Polls `done` until it holds or `limit` has passed; returns its last
  /// value.
  static bool WaitFor(const std::function<bool()>& done,
                      std::chrono::seconds limit);
  /// Waits until standard output holds at least `n` whole lines.
  bool WaitForLines(size_t n, std::chrono::seconds limit) const;
  /// Waits until the daemon catches `sig` (it shows in SigCgt).
  bool WaitUntilCaught(int sig, std::chrono::seconds limit) const;
  /// Waits until no `sig` is pending for the daemon any more: it has been
  /// delivered.
  bool WaitUntilDelivered(int sig, std::chrono::seconds limit) const;
  /// Sends `sig` to the daemon.
  void Signal(int sig) const;
  /// Whether the daemon has not ended yet (it is reaped when it has).
  bool Running();
  /// Waits for the daemon to end and returns its wait status, or nothing
  /// when it is still running after `limit`.
  std::optional<int> WaitExit(std::chrono::seconds limit);

 private:
  std::string root_;
  bool ownsRoot_ = true;
  std::string stdoutPath_;
  std::string stderrPath_;
  pid_t pid_ = -1;        // the process started, which this one reaps
  pid_t daemonPid_ = -1;  // the daemon: pid_, or its child under unshare
  std::optional<int> status_;
  // The real time of the last start, and for a fake clock its start and how
  // far it has been moved since.
  double startedAt_ = 0;
  std::time_t fakeStart_ = 0;
  long fakeShift_ = 0;
};

/// The daemon the cases run, the one this build ships: the program that
/// TANDREL_BIN names, or empty when it is unset.
std::string DaemonBinary();

/// Whether this is the portable build (TANDREL_LINK=static), whose daemon is
/// fully static: its C library reads the clock itself, and with no dynamic
/// loader nothing can be preloaded into it, so libfaketime cannot move its
/// clock. The cases that need a faked clock are skipped there.
bool PortableBuild();
/// Why a case that needs a faked clock is skipped in the portable build.
inline constexpr char kNoFakeTimeInPortable[] =
    "the portable build's daemon is fully static: libfaketime cannot be "
    "preloaded into it, so its clock cannot be moved";

/// Whether libfaketime can be preloaded into DaemonBinary(): it is installed,
/// and the daemon names a program interpreter (it is linked dynamically).
/// The failure says which is missing.
::testing::AssertionResult CanFakeTime();

/// The children of process `pid`, as /proc lists them for all its threads.
std::vector<pid_t> ChildrenOf(pid_t pid);

/// Whether the wait status is a normal exit with `code`.
::testing::AssertionResult ExitedWith(std::optional<int> status, int code);
/// Whether the wait status is an end by signal `sig`.
::testing::AssertionResult KilledBy(std::optional<int> status, int sig);

/// The UTC date of `t` as a log file name, "YYYY-MM-DD.log".
std::string UtcLogName(std::time_t t);
/// "YYYY-MM-DD HH:MM:SS" of `t` in UTC.
std::string UtcText(std::time_t t);

/// The message of each line of a log written after set-up, its header
/// ("[norvane-agent-daemon]YYYY/MM/DD HH:MM:SS TandrelApplication.cpp:N: ")
/// checked and taken off. A line without that header, or an unfinished last
/// line, comes back whole behind "BAD LINE: ".
std::vector<std::string> LogMessages(const std::string& text);

/// The same, for a log whose lines may come from any source file (the log
/// set-up and the cleanup log from their own): the header's location may name
/// any file.
std::vector<std::string> LogMessagesAnySource(const std::string& text);

/// The same for standard error before set-up: header "YYYY/MM/DD HH:MM:SS ".
std::vector<std::string> StderrMessages(const std::string& text);

/// The time in the header of a log line written after set-up, read as UTC;
/// nothing when the line has no such header.
std::optional<std::time_t> LogLineTime(const std::string& line);

/// The lines of `text`, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace tandrel_test
