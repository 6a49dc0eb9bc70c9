#pragma once

// The metrics file: what the agent checks found since the daemon started, the
// log's clean-up and write failures and this file's own write failures, in
// Prometheus's text format, for node_exporter's textfile collector.
//
// The check job records each check here and writes the file after it; main
// writes it after start-up and removes it at an orderly stop. A file that
// stays behind, its check time no longer moving, is a daemon that ended
// without its stop (killed, crashed, or hung): that is what the alert rules
// call stale. A stopped daemon has no file, and no series to alert on.
//
// Safe to call from several threads at once, but for SetUp. Nothing here
// logs while it holds its lock: a failure is logged after the lock is let
// go, when writing starts to fail and once when it works again.

#include <cstdint>
#include <string>

namespace metrics {

/// What one check found, as far as it got.
struct CheckResult {
  enum class Probe { kNotRun, kFailed, kAgentUp, kAgentMissing };
  enum class Start { kNotRun, kSucceeded, kFailed, kNotConfigured };
  Probe probe = Probe::kNotRun;
  Start start = Start::kNotRun;
  /// When the probe answered, among all checks' probes: a NextProbeOrder
  /// value. A check whose probe never answered takes one when it is
  /// recorded.
  std::uint64_t order = 0;
};

/// A number larger than any handed out before, taken when a check's probe
/// has answered. Checks may overlap (a start command can run longer than the
/// 90 s between checks), and one that began first can end last: this number,
/// not the order of the ends, says which check's findings are the latest.
std::uint64_t NextProbeOrder();

/// Sets the metrics file (none when `path` is empty; a relative path is taken
/// from the working directory), counts from zero again and takes the start
/// time. Call before the scheduler starts.
void SetUp(std::string path);

/// Counts one check. Every check adds to the counters; the gauges
/// (tandrel_agent_up, tandrel_start_command_not_configured) take the
/// check's findings only when no check with a later probe has been
/// recorded, so an older check that ends last never undoes a newer one.
void Record(const CheckResult& result);

/// Removes what a writer killed between its temporary file and the rename
/// left beside the metrics file (".<name>.XXXXXX"), then writes the file.
/// main calls it once start-up is done, when the working directory's lock
/// is held.
void WriteAfterStartUp();

/// Writes the metrics file, when one is set, replaced whole (never seen half
/// written): after every check. A write whose snapshot of the counts is
/// older never replaces a newer one's file. Never throws.
void Write();

/// Removes the metrics file, when one is set: the orderly stop, after the
/// last check has ended. Never throws.
void RemoveAtStop();

/// The file's text as Write would write it now.
std::string Text();

}  // namespace metrics
