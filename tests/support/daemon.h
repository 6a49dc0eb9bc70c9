#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandrel_test {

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
/// else in its environment, standard input on /dev/null, an empty signal mask,
/// and SIGINT, SIGTERM and SIGPIPE at their default actions (SIGINT ignored
/// when asked). So nothing on the machine looks like the agent, whatever
/// runs there. A daemon still running at the end is killed (SIGKILL, by its
/// pid) and reaped. Not thread-safe.
class Daemon {
 public:
  Daemon();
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
  pid_t pid() const { return pid_; }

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
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// The message of each line of a log written after set-up, its header
/// ("[norvane-agent-daemon]YYYY/MM/DD HH:MM:SS TandrelApplication.cpp:N: ")
/// checked and taken off. A line without that header, or an unfinished last
/// line, comes back whole behind "BAD LINE: ".
std::vector<std::string> LogMessages(const std::string& text);

/// The same for standard error before set-up: header "YYYY/MM/DD HH:MM:SS ".
std::vector<std::string> StderrMessages(const std::string& text);

/// The time in the header of a log line written after set-up, read as UTC;
/// nothing when the line has no such header.
std::optional<std::time_t> LogLineTime(const std::string& line);

/// The lines of `text`, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace tandrel_test
