// The real daemon across a local midnight. libfaketime starts its wall clock
// at 23:59:50 local time while its monotonic clock stays real, so the daily
// job falls due about ten seconds after start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/tempDir.h"

namespace {

using tandrel_test::ReadFile;
using tandrel_test::WriteFile;

constexpr char kStartCommand[] = "echo started";
constexpr long long kDay = 86400;

struct LocalDate {
  int year, month, day;
  // "YYYY-MM-DD", or with `sep` between the parts.
  std::string Text(char sep = '-') const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d", year, sep, month, sep,
                  day);
    return buf;
  }
};

// Today's date in `zone`, and the day after.
std::pair<LocalDate, LocalDate> todayAndTomorrow(const std::string& zone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  const LocalDate today{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  tm.tm_mday += 1;
  tm.tm_hour = 12;  // clear of any shift at midnight
  tm.tm_isdst = -1;
  std::time_t next = std::mktime(&tm);
  ::localtime_r(&next, &tm);
  const LocalDate tomorrow{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  return {today, tomorrow};
}

void setAge(const std::string& path, long long seconds) {
  const struct timespec times[2] = {
      {0, UTIME_OMIT}, {static_cast<time_t>(std::time(nullptr) - seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Whether the process `pid` has a handler for `sig` (it shows in SigCgt).
bool catches(pid_t pid, int sig) {
  const std::string status =
      ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nSigCgt:\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask =
      std::strtoull(status.c_str() + at + 9, nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// One line of a log after set-up, split at its header.
struct LogLine {
  std::string date;  // "YYYY/MM/DD"
  std::string time;  // "HH:MM:SS"
  std::string message;
};

// The lines of `text`; a line without the header comes back with an empty
// date and the whole line as its message.
std::vector<LogLine> parseLog(const std::string& text) {
  static const std::regex header(
      R"(\[norvane-agent-daemon\](\d{4}/\d{2}/\d{2}) (\d{2}:\d{2}:\d{2}) )"
      R"([^:/]+:[1-9]\d*: (.*))");
  std::vector<LogLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      lines.push_back({m[1], m[2], m[3]});
    } else {
      lines.push_back({"", "", line});
    }
  }
  return lines;
}

std::vector<std::string> messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const LogLine& l : lines) out.push_back(l.message);
  return out;
}

// The daemon in a deployment of its own under a temporary root: work/ is its
// working directory, bin/ holds a fake ps that shows the agent running, so
// no start command runs. Its wall clock starts at 23:59:50 today (local)
// in the given zone. A daemon still running at the end is killed by its pid.
class MidnightDaemon {
 public:
  explicit MidnightDaemon(std::string zone) : zone_(std::move(zone)) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/tandrel-midnight-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/work/config");
    std::filesystem::create_directories(root_ + "/work/log");
    std::filesystem::create_directories(root_ + "/bin");
    WriteFile(root_ + "/work/config/application.properties",
              std::string("startPath=") + kStartCommand + "\n");
    WriteFile(root_ + "/bin/ps",
              "#!/bin/sh\n"
              "echo 'UID PID PPID C STIME TTY TIME CMD'\n"
              "echo 'root 4242 1 0 00:00 ? 00:00:00 "
              "/opt/norvane/norvane-agent-release'\n",
              0755);
  }

  ~MidnightDaemon() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string Log(const std::string& name) const {
    return root_ + "/work/log/" + name;
  }
  std::string Stdout() const { return ReadFile(root_ + "/stdout"); }
  std::string Stderr() const { return ReadFile(root_ + "/stderr"); }

  // Starts the daemon with its wall clock at 23:59:50 on `date`.
  bool Start(const LocalDate& date) {
    const std::string bin = tandrel_test::DaemonBinary();
    if (bin.empty()) return false;
    const std::vector<std::string> env = {
        "PATH=" + root_ + "/bin:/usr/bin:/bin",
        "TZ=" + zone_,
        std::string("LD_PRELOAD=") + tandrel_test::kFakeTimeLib,
        "FAKETIME=@" + date.Text() + " 23:59:50",
        "FAKETIME_DONT_FAKE_MONOTONIC=1",
    };
    std::vector<char*> envp;
    for (const std::string& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string work = root_ + "/work";
    const std::string out = root_ + "/stdout";
    const std::string err = root_ + "/stderr";

    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to the exec. The descriptors
      // opened here close at the exec; their copies on 0, 1 and 2 stay.
      int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      int o =
          ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int e =
          ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 ||
          ::dup2(e, 2) < 0 || ::chdir(work.c_str()) != 0) {
        ::_exit(126);
      }
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGPIPE, SIG_DFL);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    return true;
  }

  pid_t pid() const { return pid_; }

  // The wait status once the daemon has ended, or nothing after `limit`.
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    waitFor(
        [this] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  std::string zone_;
  std::string root_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The zone, and why it is there.
struct Zone {
  const char* tz;
  const char* why;
};

void PrintTo(const Zone& zone, std::ostream* os) { *os << zone.tz; }

class MidnightTest : public ::testing::TestWithParam<Zone> {};

// Over midnight: the start-up lines stay in the old day's file, everything
// after goes to the new day's file, the old ".log" files are deleted with a
// line each, and the new file survives the cleanup that runs right after it
// was made. Standard output carries the same bytes as the two files together.
TEST_P(MidnightTest, SwitchesFileAndDeletesOldLogs) {
  if (tandrel_test::PortableBuild()) {
    GTEST_SKIP() << tandrel_test::kNoFakeTimeInPortable;
  }
  ASSERT_TRUE(tandrel_test::CanFakeTime());
  const Zone zone = GetParam();
  SCOPED_TRACE(zone.why);
  const auto [today, tomorrow] = todayAndTomorrow(zone.tz);

  // The files' times are real ones, and the daemon's clock is at most a day
  // away from the real clock, so these ages hold for it too.
  MidnightDaemon daemon(zone.tz);
  struct OldFile {
    std::string name;
    long long age;
    bool due;
  };
  const std::vector<OldFile> files = {
      {"2000-01-01.log", 40 * kDay, true},
      {"archive.log", 100 * kDay, true},
      {"notes.txt", 40 * kDay, false},
      {"recent.log", 5 * kDay, false},
  };
  for (const OldFile& f : files) {
    WriteFile(daemon.Log(f.name), "old line\n");
    setAge(daemon.Log(f.name), f.age);
  }
  const std::string oldDay = today.Text() + ".log";
  const std::string newDay = tomorrow.Text() + ".log";

  ASSERT_TRUE(daemon.Start(today));
  ASSERT_TRUE(waitFor(
      [&] {
        return ReadFile(daemon.Log(newDay)).find("archive.log\n") !=
               std::string::npos;
      },
      std::chrono::seconds(40)))
      << "no cleanup in the new day's file\nstdout:\n"
      << daemon.Stdout() << "stderr:\n"
      << daemon.Stderr();
  ASSERT_TRUE(waitFor([&] { return catches(daemon.pid(), SIGTERM); },
                      std::chrono::seconds(30)));
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  const std::optional<int> status = daemon.WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  const std::string oldText = ReadFile(daemon.Log(oldDay));
  const std::string newText = ReadFile(daemon.Log(newDay));
  EXPECT_EQ(daemon.Stdout(), oldText + newText);
  EXPECT_EQ(daemon.Stderr(), "");

  // The old day's file: the start-up lines, all before midnight.
  const std::vector<LogLine> oldLines = parseLog(oldText);
  ASSERT_EQ(oldLines.size(), 2u) << oldText;
  EXPECT_EQ(oldLines[0].message,
            std::string("Agent startPath---------") + kStartCommand);
  EXPECT_TRUE(
      oldLines[1].message.starts_with("Tandrel started successfully. v1.3 . "))
      << oldLines[1].message;
  for (const LogLine& l : oldLines) {
    EXPECT_EQ(l.date, today.Text('/'));
    EXPECT_GE(l.time, "23:59:50");
  }

  // The new day's file: the cleanup in name order, then the stop.
  const std::vector<LogLine> newLines = parseLog(newText);
  EXPECT_EQ(
      messages(newLines),
      (std::vector<std::string>{
          "删除历史日志文件： 2000-01-01.log", "删除历史日志文件： archive.log",
          "收到退出信号，正在停止定时任务...", "Tandrel 已安全退出。"}))
      << newText;
  for (const LogLine& l : newLines) {
    EXPECT_EQ(l.date, tomorrow.Text('/'));
  }

  for (const OldFile& f : files) {
    EXPECT_EQ(exists(daemon.Log(f.name)), !f.due) << f.name;
  }
  // Nothing else was made in the log directory.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(daemon.Log(""))) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {oldDay, newDay, "notes.txt",
                                       "recent.log"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, MidnightTest,
    ::testing::Values(Zone{"UTC0", "local time is UTC"},
                      // At local midnight it is 16:00 the day before in UTC.
                      Zone{"Asia/Shanghai",
                           "after midnight the UTC date is a day behind"},
                      // At 23:59:50 local it is 07:59:50 the next day in UTC.
                      Zone{"America/Los_Angeles",
                           "before midnight the UTC date is a day ahead"}),
    [](const ::testing::TestParamInfo<Zone>& info) {
      std::string name = info.param.tz;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
