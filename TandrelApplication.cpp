// Tandrel: keeps the agent running and keeps its own daily log.

#include "TandrelApplication.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/logInit.h"
#include "metrics/metrics.h"
#include "platform/allocator.h"
#include "platform/children.h"
#include "platform/dirLock.h"
#include "platform/fd.h"
#include "platform/lineReader.h"
#include "platform/logger.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/scheduler.h"
#include "platform/serviceNotify.h"
#include "platform/signalQueue.h"
#include "platform/startupState.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

std::string startPath;
platform::ServiceNotifier serviceManager;

// ---- the service manager ----

// Whether the latest notification failed. Only a change is logged, so a
// service manager that has gone away costs one line, not one per ping.
static std::atomic<bool> notifyFailing{false};

// Sends through `send`, which hands back a failure, and logs a change
// between failing and working. True when the message went out, or when there
// is no service manager to send it to.
template <typename Send>
static bool sendToServiceManager(const Send& send) {
  if (!serviceManager.enabled()) return true;
  try {
    if (auto err = send()) {
      if (!notifyFailing.exchange(true)) {
        TLOG_WARNING("服务管理器通知发送失败:", *err);
      }
      return false;
    }
    if (notifyFailing.exchange(false)) {
      TLOG("服务管理器通知已恢复正常");
    }
    return true;
  } catch (...) {
    // Out of memory for an error text or a log line: the notification is
    // lost, and the next one tries again.
    return false;
  }
}

void notifyServiceManager(std::string_view message) {
  sendToServiceManager([message] { return serviceManager.Send(message); });
}

// The probe order (metrics::NextProbeOrder) of the check that told the status
// last. Checks may overlap, and a check that began first may end last: its
// outcome must not replace a newer check's.
static platform::Mutex statusMu;
static std::uint64_t statusOrder GUARDED_BY(statusMu) = 0;

// Tells the service manager the outcome of the check whose probe has the
// order `order`, unless a check with a later probe has told its own, and
// when it differs from the one told last: at idle every check finds the
// agent running, and saying so again every 90 seconds would cost a datagram,
// and a wake-up of the service manager, for nothing. One that could not be
// sent is told again by the next check. The send happens under statusMu, so
// that two checks' statuses reach the service manager in their probes'
// order.
static void tellStatus(std::uint64_t order, std::string_view status) {
  platform::MutexLock lock(statusMu);
  if (order < statusOrder) return;
  statusOrder = order;
  sendToServiceManager([status] { return serviceManager.SendStatus(status); });
}

// ---- configuration ----

// The UTF-8 forms of the characters that count as white space at the ends of
// a configuration line. Each begins with a lead byte followed only by
// continuation bytes, so matching these byte sequences at either end is the
// same as decoding the rune there: an invalid byte never matches, and U+FEFF
// is not among them.
static constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",
    "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// The length of the white space character `s` begins with (when `atEnd` is
// false) or ends with, or 0 when there is none. An ASCII byte decides alone,
// as no longer form holds one; only a byte with its high bit set is matched
// against the longer forms.
static size_t spaceAt(std::string_view s, bool atEnd) {
  const unsigned char c = static_cast<unsigned char>(atEnd ? s.back() : s[0]);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  for (std::string_view ws : kWhiteSpace) {
    if (ws.size() > 1 && (atEnd ? s.ends_with(ws) : s.starts_with(ws))) {
      return ws.size();
    }
  }
  return 0;
}

// `s` without white space at either end.
static std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = spaceAt(s, false);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = spaceAt(s, true);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::map<std::string, std::string> initConfig(const std::string& path) {
  platform::Result<platform::LineReader> reader =
      platform::LineReader::Open(path);
  if (!reader) throw std::runtime_error(reader.error().text);
  std::map<std::string, std::string> config;
  for (;;) {
    const platform::Result<std::optional<std::string>> line =
        reader->ReadLine();
    if (!line) throw std::runtime_error(line.error().text);
    if (!*line) break;
    const std::string_view text = trimSpace(**line);
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimSpace(text.substr(0, eq));
    const std::string_view value = trimSpace(text.substr(eq + 1));
    if (key.empty() || value.empty()) continue;
    config.insert_or_assign(std::string(key), std::string(value));
  }
  return config;
}

// ---- agent check job ----

// Prints the process ids of the agent run together, or nothing when no agent
// runs. The shell running it and the first grep carry the agent's name too;
// "grep -v grep" drops both. The pipeline's status is awk's.
static constexpr char kProbeCommand[] =
    "ps -ef|grep norvane-agent-release|grep -v grep|awk '{printf $2}'";

// What the probe runs without, matched by exact name (COLUMNS_X stays).
// ps reads the first four even when it writes into a pipe: COLUMNS cuts
// every line at that width, so an agent whose command line puts its name
// past it looks missing; a BSD or old personality (PS_PERSONALITY, CMD_ENV)
// and the old option syntax (I_WANT_A_BROKEN_PS) make "-ef" list only the
// processes that have a terminal, which an agent started in the background
// has not. bash -c itself reads the other two: it runs the file BASH_ENV
// names before the command (one that exports COLUMNS, or defines a function
// ps, undoes the rest), and it sets the options SHELLOPTS lists (noexec runs
// nothing, so a running agent looks missing; pipefail makes a missing agent
// a failed probe, since grep then finds nothing, and it is never started).
// Checked with bash 5.2, procps 4.0.2, GNU grep 3.8 and mawk, the other
// variables these read leave the process ids as they are, and stay: ps's
// LINES, PS_FORMAT (beside "-f"), POSIXLY_CORRECT, UNIX95; bash's ENV (read
// by interactive shells only), BASHOPTS (no shopt option changes this
// pipeline), EXECIGNORE (taken from the environment, it hides nothing);
// grep's GREP_OPTIONS (ignored), GREP_COLOR and GREP_COLORS (no colour into
// a pipe); LC_ALL and LANG (ps shows bytes that are not printable as "?", so
// grep and awk see text in any locale). PATH is the daemon's own. The start
// command, and so the agent, keeps the whole environment.
static constexpr std::string_view kProbeUnset[] = {
    "COLUMNS",  "PS_PERSONALITY", "CMD_ENV", "I_WANT_A_BROKEN_PS",
    "BASH_ENV", "SHELLOPTS"};

// Whether the probe runs without the variable `name`: one of kProbeUnset, or
// an exported shell function, a whole class matched by its form. bash turns
// "BASH_FUNC_<name>%%" (the form since bash's 2014 fix of function import),
// or "BASH_FUNC_<name>()" (the form some distributions' patched bash 4
// used), into a function <name>, which the pipeline then calls in place of
// ps, grep or awk.
static bool probeRunsWithout(std::string_view name) {
  for (std::string_view unset : kProbeUnset) {
    if (name == unset) return true;
  }
  return name.starts_with("BASH_FUNC_") &&
         (name.ends_with("%%") || name.ends_with("()"));
}

// The most output kept of one command. A start command may leave a background
// child writing to the inherited pipe for as long as it lives; what it writes
// past this is read and dropped rather than kept in the daemon's memory.
static constexpr size_t kOutputLimit = 1024 * 1024;

// bash for the probe and for the start command. Each finds bash anew for
// every command, through PATH's directories worked out once, and hands it an
// environment made once, the probe's without the variables above: PATH and
// the environment do not change while the daemon runs (a runner that finds
// them changed works them out again). Constant-initialised: nothing is read
// or made for them before the first check.
static constinit platform::ProgramRunner probeShell("bash", probeRunsWithout);
static constinit platform::ProgramRunner startShell("bash");

// Runs `command` as `bash -c command` through `shell`; the value is its
// standard output.
static platform::Result<platform::OutputBuffer> runShell(
    platform::ProgramRunner& shell, const char* command) {
  const char* const argv[] = {"bash", "-c", command, nullptr};
  return shell.Run(argv, kOutputLimit);
}

// Whether `s` holds nothing but spaces, line feeds and carriage returns; a
// tab counts as something.
static bool onlyBlanks(std::string_view s) {
  return s.find_first_not_of(" \n\r") == std::string_view::npos;
}

// Status 78 (EX_CONFIG) from a start command: the shipped start.sh says so
// until the operator sets it up, which the metrics tell apart from other
// failures.
static bool exitedNotConfigured(const platform::Error& err) {
  return err.exitStatus == 78;
}

using metrics::CheckResult;

// The check itself; `result` follows it. The probe's order, taken as soon
// as it has answered, goes with every status this check tells.
static void runCheck(CheckResult& result) {
  const platform::Result<platform::OutputBuffer> pids =
      runShell(probeShell, kProbeCommand);
  result.order = metrics::NextProbeOrder();
  const std::uint64_t order = result.order;
  if (!pids) {
    result.probe = CheckResult::Probe::kFailed;
    TLOG_ERR("检测norvane-agent-release进程是否存活 err: ", pids.error());
    tellStatus(order, "probe failed: " + pids.error().text);
    return;
  }
  if (!onlyBlanks(pids->view())) {
    result.probe = CheckResult::Probe::kAgentUp;
    tellStatus(order, "agent running");
    return;
  }

  result.probe = CheckResult::Probe::kAgentMissing;
  TLOG_WARNING("检测到norvane-agent-release进程不存在，开始唤醒执行脚本: ",
               startPath);
  tellStatus(order, "agent missing, running the start command");
  const platform::Result<platform::OutputBuffer> output =
      runShell(startShell, startPath.c_str());
  if (!output) {
    result.start = exitedNotConfigured(output.error())
                       ? CheckResult::Start::kNotConfigured
                       : CheckResult::Start::kFailed;
    TLOG_ERR("唤醒错误 err: ", output.error());
    tellStatus(order,
               "agent missing, start command failed: " + output.error().text);
    return;
  }
  result.start = CheckResult::Start::kSucceeded;
  TLOG("唤醒完成: ", output->view());
  tellStatus(order, "agent was missing, start command succeeded");
}

void checkAgentAndStart() {
  CheckResult result;
  // The panic guard: whatever goes wrong in one run is logged and ends that
  // run only, never the process.
  try {
    runCheck(result);
  } catch (const std::exception& e) {
    TLOG_ERR(e.what());
  } catch (const std::string& text) {
    TLOG_ERR(text);
  } catch (const char* text) {
    TLOG_ERR(text != nullptr ? text : "");
  } catch (...) {
    TLOG_ERR("检测agent进程时发生未知异常");
  }
  metrics::Record(result);
  metrics::Write();
}

// ---- daily maintenance job ----
// Moves logging to the new day's file first, so that the file just made is
// never due, then deletes the old ones. No guard of its own: an exception
// escaping here ends the process.
void dailyLogMaintenance() {
  InitLog("./log/");
  DelHisLogFiles("./log/", "30");
}

// ---- start-up ----

static constexpr char kConfigPath[] = "./config/application.properties";
static constexpr char kDefaultStartPath[] = "sh ../start.sh";
static constexpr char kBanner[] =
    "Tandrel started successfully. v" TANDREL_VERSION
    " . "
    "Watchdog for norvane-agent-release; stop it with Ctrl-C.";

Settings readConfig() {
  const std::map<std::string, std::string> config = initConfig(kConfigPath);
  Settings settings;
  auto it = config.find("startPath");
  settings.startPath = it != config.end() ? it->second : kDefaultStartPath;
  it = config.find("metricsFile");
  if (it != config.end()) settings.metricsFile = it->second;
  return settings;
}

// Holds the lock that keeps a second daemon out of this working directory.
// Never closed: the kernel drops the lock when the process ends, however it
// ends.
static platform::Fd workDirLock;

// A second daemon in the same directory stops here, through the fatal guard,
// before it touches the first one's log. A watchdog that refused to start on
// a file system without locks would leave the agent unwatched, so any other
// failure only costs the guard.
std::optional<platform::Error> lockWorkingDirectory() {
  platform::Result<platform::Fd> lock = platform::LockDirectory(".");
  if (!lock && lock.error().errnum == EWOULDBLOCK) {
    char cwd[PATH_MAX];
    throw std::runtime_error(
        std::string("another tandrel is already running in the working "
                    "directory ") +
        (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "."));
  }
  if (!lock) return lock.error();
  workDirLock = *std::move(lock);
  return std::nullopt;
}

// What the heartbeat does, set by setUpHeartbeat before the scheduler starts
// and read by the scheduler's thread at its wake-ups: the watchdog interval
// in microseconds, if the service manager asks for pings, and whether the
// daemon is process 1, which reaps its orphans.
static std::optional<std::uint64_t> watchdogUsec;
static bool processOne = false;
// How many times in a row READY=1 was refused; 0 once it is out.
static std::atomic<int> readyFailures{0};

// The longest gap when the checks wake the scheduler anyway: a heartbeat that
// asks for no shorter one adds no wake-up.
static constexpr std::chrono::seconds kCheckInterval{90};
// The gap between a refused READY=1 and its first retry; it doubles with
// each further refusal, up to the checks' interval, so that a service
// manager that never takes it costs no more wake-ups than the checks.
static constexpr std::chrono::seconds kReadyRetry{1};
// The shortest gap between two pings. The service manager expects one
// within WATCHDOG_USEC and the daemon sends one every half of it, so every
// interval of 20 ms or more is kept as asked, and one of 10 to 20 ms is
// still met. A shorter one (a unit's typo: WatchdogSec=1us) cannot be met
// reliably by any service through a service manager's event loop; it gets a
// ping every 10 ms, at most 100 datagrams a second, instead of a loop that
// spins sending them.
static constexpr std::chrono::milliseconds kShortestGap{10};

platform::Clock::ElapsedTime::duration heartbeatGap(
    std::optional<std::uint64_t> watchdogUsec, int readyFailures) {
  using Gap = platform::Clock::ElapsedTime::duration;
  Gap gap = Gap::max();
  if (watchdogUsec) {
    // Half the interval, reckoned in microseconds before any conversion: any
    // unsigned 64-bit count fits, and one whose half is longer than the
    // checks' interval rides on the checks' wake-ups.
    const std::uint64_t half = *watchdogUsec / 2;
    const auto longest = static_cast<std::uint64_t>(
        std::chrono::microseconds(kCheckInterval).count());
    gap = std::chrono::microseconds(
        static_cast<std::int64_t>(std::min(half, longest)));
    gap = std::max(gap, Gap(kShortestGap));
  }
  if (readyFailures > 0) {
    const int doublings = std::min(readyFailures - 1, 7);
    gap = std::min(
        {gap, Gap(kReadyRetry * (1 << doublings)), Gap(kCheckInterval)});
  }
  return gap;
}

// Sends READY=1, with the status of a daemon that has not checked yet unless
// a check has told its own. True once it is out (or there is no service
// manager).
static bool sendReady() {
  return sendToServiceManager([] {
    return serviceManager.SendReady("waiting for the first agent check");
  });
}

// One heartbeat, at a wake-up of the scheduler; the value is the longest gap
// until the next one.
static platform::Clock::ElapsedTime::duration heartbeat() {
  if (processOne) platform::ReapOrphans();
  if (const int failures = readyFailures.load(); failures > 0) {
    readyFailures.store(sendReady() ? 0 : std::min(failures + 1, 100));
  }
  if (watchdogUsec) notifyServiceManager("WATCHDOG=1");
  return heartbeatGap(watchdogUsec, readyFailures.load());
}

void setUpHeartbeat(platform::Scheduler& scheduler) {
  const platform::Result<platform::ServiceNotifier> notifier =
      platform::NotifierFromEnvironment();
  if (notifier) {
    serviceManager = *notifier;
  } else {
    TLOG_WARNING("服务管理器通知设置无效，已忽略:", notifier.error());
  }
  watchdogUsec.reset();
  if (serviceManager.enabled()) {
    const platform::Result<std::optional<std::uint64_t>> interval =
        platform::WatchdogFromEnvironment();
    if (interval) {
      watchdogUsec = *interval;
    } else {
      TLOG_WARNING("服务管理器通知设置无效，已忽略:", interval.error());
    }
  }
  processOne = ::getpid() == 1;
  readyFailures.store(0);
  if (!watchdogUsec && !processOne) return;
  scheduler.SetHeartbeat(heartbeatGap(watchdogUsec, 0), heartbeat);
}

void announceReady(platform::Scheduler& scheduler) {
  if (sendReady()) return;
  // Refused (a full queue at the service manager, say): the heartbeat tries
  // again until it gets through, first kReadyRetry from now (sooner only
  // when a watchdog asks for pings more often), then twice as far apart
  // each time. The scheduler fixes that first time here, whatever its loop
  // is doing.
  readyFailures.store(1);
  scheduler.SetHeartbeat(heartbeatGap(watchdogUsec, 1), heartbeat);
}

void addJobOrExit(platform::Scheduler& scheduler, std::string_view spec,
                  std::function<void()> job, std::string_view failure) {
  if (auto id = scheduler.AddJob(spec, std::move(job)); !id) {
    TLOG_ERR(failure, id.error());
    std::_Exit(1);
  }
}

void startJobs(platform::Scheduler& scheduler) {
  scheduler.Start();
  TLOG(kBanner);
}

#ifndef TANDREL_NO_MAIN
int main() {
  // Keep the signal state the daemon was started with for its children,
  // ignore SIGPIPE (a vanished reader of standard output must not end the
  // watchdog) and put SIGCHLD at its default action (with it ignored, the
  // kernel would reap the runner's children before it can wait for them).
  platform::InitProcessSignals();
  // Put /dev/null on any standard descriptor the daemon was started without,
  // so that no file opened later lands on it.
  platform::ReserveStandardDescriptors();
  // One allocator arena for every thread, and large blocks always given back
  // to the system when freed: the idle daemon keeps no pages it does not use.
  if (auto err = platform::ConfigureAllocator()) TLOG_WARNING(*err);
  // The fatal guard: an exception from any later step is logged and ends the
  // process with status 1.
  try {
    // Read the start command and the metrics file from the configuration.
    // The logger still writes to standard error.
    Settings settings = readConfig();
    startPath = std::move(settings.startPath);
    metrics::SetUp(std::move(settings.metricsFile));
    // One daemon per working directory.
    const std::optional<platform::Error> lockErr = lockWorkingDirectory();
    // The day's log file. A failure is logged, and logging stays as it was.
    InitLog("./log/");
    // Say which start command is in force, and whether the directory is
    // unguarded, into the log just set up.
    TLOG("Agent startPath---------" + startPath);
    if (lockErr) TLOG_WARNING("无法锁定工作目录，单实例保护未启用:", *lockErr);
    // The scheduler, with a heartbeat when a watchdog or process 1 needs one.
    platform::Scheduler scheduler;
    setUpHeartbeat(scheduler);
    // The agent check job, then the daily maintenance job.
    addJobOrExit(scheduler, "@every 90s", checkAgentAndStart,
                 "注册[检测agent进程]定时任务失败:");
    addJobOrExit(scheduler, "@daily", dailyLogMaintenance,
                 "注册[清理历史日志]定时任务失败:");
    // Start the jobs and say so.
    startJobs(scheduler);
    // Take over SIGINT and SIGTERM: from here on they no longer end the
    // process.
    if (auto err = platform::SubscribeSignals()) {
      throw std::runtime_error(err->text);
    }
    // A service manager may count the daemon as started from here on.
    announceReady(scheduler);
    // The metrics file, when one is set, as it stands before the first check,
    // without what a writer killed mid-write left beside it.
    metrics::WriteAfterStartUp();
    // Wait for one notification; any later one waits in the queue, unread.
    platform::WaitForSignal();
    // Stop: no run starts any more; wait, without a limit, for those going.
    TLOG("收到退出信号，正在停止定时任务...");
    notifyServiceManager(
        "STOPPING=1\nSTATUS=stopping, waiting for running checks to end");
    scheduler.Stop().wait();
    // An orderly stop leaves no metrics file: one whose checks have stopped
    // means a daemon that ended some other way.
    metrics::RemoveAtStop();
    TLOG("Tandrel 已安全退出。");
  } catch (const std::exception& e) {
    TLOG_ERR("程序发生致命错误，即将退出:", e.what());
    std::_Exit(1);
  } catch (...) {
    TLOG_ERR("程序发生致命错误，即将退出:", "unknown exception");
    std::_Exit(1);
  }
  // Exit with status 0. Every line is already written, since the logger does
  // not buffer; leaving without static destructors keeps the exit as plain as
  // the failed ones.
#ifdef __SANITIZE_ADDRESS__
  // std::_Exit skips the exit handlers, LeakSanitizer's check among them; an
  // AddressSanitizer build runs that check here, so a leak fails the exit.
  __lsan_do_leak_check();
#endif
  std::_Exit(0);
}
#endif
