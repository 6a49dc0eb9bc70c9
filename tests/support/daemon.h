#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/messages.h"
#include "support/testClock.h"

namespace tandrel_test {

/// How long the end-to-end cases wait, on a busy machine: for the banner
/// after start, for a check (the first is due 89-90 s after start, each later
/// one 90 s after the one before), and for the exit after a stop.
inline constexpr std::chrono::seconds kStartUp{30};
inline constexpr std::chrono::seconds kNextCheck{150};
inline constexpr std::chrono::seconds kExit{30};
/// How much later than its due time a check's lines may show on a busy
/// machine (a late wake-up, a slow start of bash and ps), in whole seconds:
/// for cases that tell a check's period from its log times.
inline constexpr int kLateOnABusyMachine = 5;

/// The start command of a deployment set up by Daemon::WriteStartScript.
inline constexpr char kStartScript[] = "sh ../start.sh";

/// A line of `ps -ef` for a running agent, for Daemon::SetProcessTable.
inline constexpr char kAgentPsLine[] =
    "root      4242     1  0 10:00 ?        00:00:00 norvane-agent-release "
    "--serve\n";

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
  /// through: the daemon's path comes as the first argument after them (after
  /// the emulator and its arguments, when there is one). It must end by
  /// executing those arguments in its own place (as `unshare` without --fork
  /// and `sh -c '... exec "$0" "$@"'` do), so that pid() is the daemon's.
  std::vector<std::string> wrapper;
  /// Runs the daemon as process 1 of a PID namespace of its own, with /proc
  /// mounted for it (`unshare --pid --fork --mount-proc --kill-child`, which
  /// needs root). pid() is then the daemon's pid as this process sees it,
  /// and the exit status is the daemon's, passed on by unshare.
  bool pidNamespace = false;
  /// Leaves the real `ps` to the probe instead of the fake one (with
  /// pidNamespace, it shows the namespace's processes only).
  bool realPs = false;
  /// The daemon's TZ.
  std::string zone = "UTC0";
  /// Runs the daemon, and so the programs it starts, under a test clock
  /// (support/testClock.h) whose wall clock reads this time at start and
  /// whose monotonic and boot clocks are the real ones; Clock() moves them
  /// while it runs. Its LD_PRELOAD entry is the test clock's alone. See
  /// CanUseTestClock.
  std::optional<std::time_t> fakeClockStart;
  /// With fakeClockStart: the test clock is held (see TestClock), so the
  /// daemon's time moves only when the case moves it.
  bool clockHeld = false;
};

/// One run of the real daemon (the binary named by TANDREL_BIN, through the
/// emulator that support/emulation.h names when it is built for another
/// architecture) in a
/// deployment of its own, made under $TMPDIR (or /tmp) and removed afterwards:
///
///   <root>/work/        the daemon's working directory (config/, log/)
///   <root>/bin/ps       a fake ps, first in PATH: it prints a header and the
///                       lines of <root>/ps-table, and appends the time of
///                       each call (whole seconds since the epoch) to
///                       <root>/ps-calls
///   <root>/stdout, <root>/stderr   the daemon's standard output and error
///
/// The daemon runs with PATH=<root>/bin:/usr/bin:/bin and TZ=UTC0 (or the
/// zone StartOptions names) and nothing else in its environment but what
/// StartOptions adds, standard input on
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
  /// Configures kStartScript as the start command, and writes the script it
  /// runs, <root>/start.sh, with `body`.
  void WriteStartScript(const std::string& body) const;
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

  /// The test clock of the daemon's last start with fakeClockStart: the
  /// daemon, and the programs it starts, read its changes at once. Throws
  /// when it was started without one.
  TestClock& Clock();

  std::string Stdout() const;
  std::string Stderr() const;

  /// The names in the log directory work/log, sorted.
  std::vector<std::string> LogNames() const;
  /// The path of the one file in the log directory; empty while there is
  /// none (or more than one).
  std::string DayFile() const;
  /// The content of that file, or "" while there is none.
  std::string DayFileText() const;

  /// Waits until standard output holds at least `n` whole lines.
  bool WaitForLines(size_t n, std::chrono::seconds limit) const;
  /// Waits until the daemon catches `sig` (it shows in SigCgt; under an
  /// emulator, whose own handlers catch every signal from the start, the
  /// emulator's trace shows the daemon setting a handler for it).
  bool WaitUntilCaught(int sig, std::chrono::seconds limit) const;
  /// Waits until no `sig` is pending for the daemon any more: it has been
  /// delivered (under an emulator: the trace shows the daemon taking as many
  /// as Signal sent).
  bool WaitUntilDelivered(int sig, std::chrono::seconds limit) const;
  /// Sends `sig` to the daemon.
  void Signal(int sig) const;
  /// Sends SIGTERM once the daemon has subscribed to it; false when it has
  /// not within `limit`.
  bool Stop(std::chrono::seconds limit = kStartUp) const;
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
  // Under an emulator, its trace of the daemon's system calls and signals,
  // and how many of each signal Signal has sent.
  std::string tracePath_;
  mutable std::map<int, int> sent_;
  // The test clock of the last start, with its control file beside the
  // daemon's standard output.
  std::unique_ptr<TestClock> clock_;
};

/// The daemon the cases run, the one this build ships: the program that
/// TANDREL_BIN names, or empty when it is unset.
std::string DaemonBinary();

/// Whether this is the portable build (TANDREL_LINK=static), whose daemon is
/// fully static: with no dynamic loader nothing can be preloaded into it, so
/// the test clock cannot move its clocks. The cases that need a faked clock
/// are skipped there.
bool PortableBuild();
/// Why a case that needs a faked clock is skipped in the portable build.
inline constexpr char kNoFakeTimeInPortable[] =
    "the portable build's daemon is fully static: the test clock's library "
    "cannot be preloaded into it, so its clocks cannot be moved";

/// Today's UTC date at `time` ("HH:MM:SS"), as a start for a fake clock. The
/// daemon's log files carry real times, so a fake clock is kept within a day
/// of the real one: otherwise the cleanup at midnight would take every file
/// for years old.
std::time_t TodayUtcAt(const std::string& time);

/// Whether a library can be preloaded into DaemonBinary(): the daemon names a
/// program interpreter (it is linked dynamically). The failure says why not.
::testing::AssertionResult CanPreload();

/// Whether DaemonBinary() can run under the test clock: its library is built
/// (TestClockBuilt), and CanPreload. The failure says which is missing.
::testing::AssertionResult CanUseTestClock();

/// Whether the wait status is a normal exit with `code`.
::testing::AssertionResult ExitedWith(std::optional<int> status, int code);
/// Whether the wait status is an end by signal `sig`.
::testing::AssertionResult KilledBy(std::optional<int> status, int sig);

}  // namespace tandrel_test
