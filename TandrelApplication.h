#pragma once

// The daemon's own operations, declared for its main and for the unit tests
// and the fuzzer, which build TandrelApplication.cpp without main.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/serviceNotify.h"

namespace platform {
class Scheduler;
}

/// The start command, run as `bash -c` when the agent is missing. Set by main
/// before the scheduler starts; only read afterwards.
extern std::string startPath;

/// Where notifications for the service manager go: nowhere unless
/// NOTIFY_SOCKET named a socket when the daemon started. Set by main before
/// the scheduler starts; only read afterwards.
extern platform::ServiceNotifier serviceManager;

/// Sends `message` ("WATCHDOG=1", "STOPPING=1") to the service manager, if
/// there is one. A failure is logged when sending starts to fail, and one line
/// when it works again; never once per message. Never throws: a
/// notification is not worth a check or the scheduler's loop.
void notifyServiceManager(std::string_view message);

/// Reads the properties file at `path` into a key/value map. Throws
/// std::runtime_error carrying the error text when the file cannot be opened
/// or read.
std::map<std::string, std::string> initConfig(const std::string& path);

/// The agent check job: probes the process table and runs the start command
/// when the agent is missing, tells the service manager the outcome
/// (STATUS=) when it differs from the one it told last and no check with a
/// later probe has told its own, counts it for the metrics and writes them
/// (metrics/metrics.h). Never throws.
void checkAgentAndStart();

/// The daily maintenance job: moves logging to the day's file, then deletes
/// old log files.
void dailyLogMaintenance();

// ---- start-up, in the order main calls these ----

/// What ./config/application.properties sets.
struct Settings {
  /// startPath: the start command, "sh ../start.sh" when the file sets none.
  std::string startPath;
  /// metricsFile: the metrics file's path, empty when the file sets none.
  std::string metricsFile;
};

/// Reads ./config/application.properties. Throws as initConfig does.
Settings readConfig();

/// Takes the exclusive lock on the working directory and holds it until the
/// process ends. Throws std::runtime_error, naming the working directory,
/// when another process holds it. Any other failure (a file system without
/// locks) is handed back, to be logged once the log is set up; the daemon
/// then runs without the guard.
std::optional<platform::Error> lockWorkingDirectory();

/// Reads what a service manager that started the daemon asks of it into
/// serviceManager, logging what cannot be used, and gives `scheduler` a
/// heartbeat when there is work for one: the watchdog's pings, at least every
/// half of its interval (heartbeatGap), and, for process 1 of a PID
/// namespace, reaping the orphans it inherits before the runs of each
/// wake-up start. Outside process 1 and without a watchdog, the scheduler
/// gets none.
void setUpHeartbeat(platform::Scheduler& scheduler);

/// The longest gap the heartbeat allows between two wake-ups of the
/// scheduler: half of `watchdogUsec` microseconds, at least a millisecond
/// and at most the 90 seconds between checks, whose wake-ups it rides on; no
/// limit of its own without a watchdog. While READY=1 is pending after
/// `readyFailures` refusals in a row (0: it is not), at most a second after
/// the first, doubling with each further one up to the 90 seconds. Any
/// unsigned 64-bit interval gives a gap, without overflow.
platform::Clock::ElapsedTime::duration heartbeatGap(
    std::optional<std::uint64_t> watchdogUsec, int readyFailures);

/// Tells the service manager, if there is one, that the daemon is ready
/// (READY=1). When the send fails, READY=1 stays pending, and the
/// scheduler's heartbeat sends it again until one send succeeds, ever less
/// often (see heartbeatGap). Call once
/// `scheduler` runs, after setUpHeartbeat.
void announceReady(platform::Scheduler& scheduler);

/// Adds `job` to `scheduler` under the schedule `spec`. A job that cannot be
/// added logs `failure` followed by the error and ends the process at once
/// with status 1, with no guard and no clean-up.
void addJobOrExit(platform::Scheduler& scheduler, std::string_view spec,
                  std::function<void()> job, std::string_view failure);

/// Starts `scheduler` and logs the start-up banner.
void startJobs(platform::Scheduler& scheduler);
