// The real daemon against faults it must survive: an unreadable
// configuration, a standard output that is closed, full or gone, a log
// directory taken away, a full disk, a `bash` that crashes, start commands
// that hold their pipes or never end, and a wall clock that jumps. For each:
// what the daemon logs, that it keeps watching (the next check runs), and
// that what it wrote before the fault is still there.
//
// The check is due 90 seconds after start, so most cases take 90 to 190
// seconds; they are independent and run side by side under ctest -j.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/fakePrograms.h"
#include "support/tempDir.h"

namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;
using tandrel_test::Daemon;
using tandrel_test::ExitedWith;
using tandrel_test::LogLineTime;
using tandrel_test::LogMessages;
using tandrel_test::LogMessagesAnySource;
using tandrel_test::MakeSymlink;
using tandrel_test::ReadFile;
using tandrel_test::RealProgram;
using tandrel_test::SplitLines;
using tandrel_test::StartOptions;
using tandrel_test::StderrMessages;
using tandrel_test::UtcLogName;
using tandrel_test::UtcText;
using tandrel_test::WriteFile;
using tandrel_test::WriteScript;
namespace msg = tandrel_test::msg;

constexpr auto kStartUp = 30s;  // to the banner, on a busy machine
// The first check is due 89-90 s after start, each later one 90 s after the
// one before.
constexpr auto kNextCheck = 150s;
constexpr auto kExit = 30s;

constexpr char kStartCommand[] = "sh ../start.sh";
constexpr char kAgentLine[] =
    "root      4242     1  0 10:00 ?        00:00:00 norvane-agent-release "
    "--serve\n";

std::string startPathLine() {
  return msg::kStartPath + std::string(kStartCommand);
}
std::string agentMissingLine() {
  return msg::kAgentMissing + std::string(kStartCommand);
}

// The number of whole lines in `text`.
size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The names in the directory `dir`, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The path of the one file in the daemon's log directory; empty while there
// is none (or more than one).
std::string dayFile(const Daemon& d) {
  const std::vector<std::string> files = names(d.Path("work/log"));
  return files.size() == 1 ? d.Path("work/log/" + files[0]) : "";
}

// The content of the day's file, or "" while there is none.
std::string dayFileText(const Daemon& d) {
  const std::string path = dayFile(d);
  return path.empty() ? "" : ReadFile(path);
}

// Waits until `read` gives at least `n` whole lines.
bool waitForLines(const std::function<std::string()>& read, size_t n,
                  std::chrono::seconds limit) {
  return Daemon::WaitFor([&] { return lineCount(read()) >= n; }, limit);
}

// Sends SIGTERM once the daemon has subscribed to it.
void stop(Daemon& d) {
  ASSERT_TRUE(d.WaitUntilCaught(SIGTERM, kStartUp));
  d.Signal(SIGTERM);
}

// Whether every thread of the process `pid` is asleep (state S). After the
// banner, that means the scheduler's loop is in its wait and the main thread
// is waiting for a signal.
bool allThreadsAsleep(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  int seen = 0;
  for (const std::string& tid : names(tasks)) {
    // pid (comm) state ...; comm may hold spaces, so read after ")".
    const std::string stat = ReadFile(tasks + "/" + tid + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() ||
        stat[close + 2] != 'S') {
      return false;
    }
    ++seen;
  }
  return seen > 0;
}

// Today's UTC date, "YYYY-MM-DD". The daemon's files carry real times, so a
// daemon under libfaketime is kept within a day of the real clock: otherwise
// the cleanup at midnight would take every file for years old.
std::string todayUtc() { return UtcText(std::time(nullptr)).substr(0, 10); }

// Parses "YYYY-MM-DD HH:MM:SS" as UTC.
std::time_t utcTime(const std::string& text) {
  std::tm tm{};
  ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return ::timegm(&tm);
}

// ---- an unreadable configuration: exit 1 with one line ----

struct ConfigCase {
  const char* name;
  // Makes ./config/application.properties unreadable under `work`.
  std::function<void(const std::string& work)> arrange;
  std::string error;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class UnreadableConfig : public ::testing::TestWithParam<ConfigCase> {};

// Permissions do not bind for root, who runs the suite in CI, so the faults
// here are ones that do: names that lead nowhere, a file where a directory
// should be, and a file whose read fails.
TEST_P(UnreadableConfig, EndsWithStatusOneAndOneLineOnStderr) {
  Daemon d;
  GetParam().arrange(d.Path("work"));
  ASSERT_TRUE(d.Start());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 1));
  EXPECT_EQ(StderrMessages(d.Stderr()),
            Messages{msg::kFatal + GetParam().error});
  EXPECT_EQ(d.Stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(d.Path("work/log")));
}

constexpr char kConfig[] = "./config/application.properties";

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableConfig,
    ::testing::Values(
        ConfigCase{
            "DanglingSymlink",
            [](const std::string& work) {
              MakeSymlink("missing.properties",
                          work + "/config/application.properties");
            },
            std::string("open ") + kConfig + ": no such file or directory"},
        ConfigCase{"SymlinkLoop",
                   [](const std::string& work) {
                     MakeSymlink("application.properties",
                                 work + "/config/application.properties");
                   },
                   std::string("open ") + kConfig +
                       ": too many levels of symbolic links"},
        ConfigCase{"ConfigDirectoryIsAFile",
                   [](const std::string& work) {
                     std::filesystem::remove(work + "/config");
                     WriteFile(work + "/config", "startPath=echo hi\n");
                   },
                   std::string("open ") + kConfig + ": not a directory"},
        // Opens, then fails to read: /proc/self/mem is the daemon's own
        // memory, and address 0 is never mapped.
        ConfigCase{"ReadFails",
                   [](const std::string& work) {
                     MakeSymlink("/proc/self/mem",
                                 work + "/config/application.properties");
                   },
                   std::string("read ") + kConfig + ": input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- standard output closed, full, or without a reader ----

// A pipe this process holds both ends of (close-on-exec here; the daemon gets
// a copy of the write end as its standard output).
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Fills the pipe until it takes no byte more; returns how many it took.
  size_t Fill() {
    const int flags = ::fcntl(write, F_GETFL);
    ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
    size_t total = 0;
    const std::string page(4096, 'f');
    for (size_t size : {page.size(), size_t{1}}) {
      for (;;) {
        const ssize_t n = ::write(write, page.data(), size);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
    }
    // The flag belongs to the open pipe, which the daemon shares: it must
    // find its standard output as a plain blocking one.
    ::fcntl(write, F_SETFL, flags);
    return total;
  }
  // Everything in the pipe now, without waiting for more.
  std::string Drain() {
    const int flags = ::fcntl(read, F_GETFL);
    ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    ::fcntl(read, F_SETFL, flags);
    return out;
  }
};

enum class Stdout { kClosed, kDevFull, kFullPipe, kReaderGone };

struct StdoutCase {
  const char* name;
  Stdout kind;
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class StdoutFault : public ::testing::TestWithParam<StdoutCase> {};

// Every line still reaches the day's file, whole and once, and the daemon
// neither dies (it ignores SIGPIPE) nor stalls (a line waits at most a second
// for a stalled standard output). Its children still start with SIGPIPE at
// its default action: the start command reports what it sees.
TEST_P(StdoutFault, EveryLineReachesTheDaysFile) {
  const Stdout kind = GetParam().kind;
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartCommand + "\n");
  WriteFile(d.Path("start.sh"),
            "m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)\n"
            "if [ $((0x$m & 4096)) -eq 0 ]; then printf 'SIGPIPE default'\n"
            "else printf 'SIGPIPE ignored'; fi\n");

  Pipe pipe;
  ASSERT_GE(pipe.write, 0);
  size_t filler = 0;
  StartOptions options;
  switch (kind) {
    case Stdout::kClosed:
      options.stdoutTo = StartOptions::Output::kClosed;
      break;
    case Stdout::kDevFull:
      options.stdoutTo = StartOptions::Output::kDevFull;
      break;
    case Stdout::kFullPipe:
      filler = pipe.Fill();
      ASSERT_GT(filler, 0u);
      options.stdoutTo = StartOptions::Output::kDescriptor;
      options.stdoutFd = pipe.write;
      break;
    case Stdout::kReaderGone:
      ::close(pipe.read);
      pipe.read = -1;
      options.stdoutTo = StartOptions::Output::kDescriptor;
      options.stdoutFd = pipe.write;
      break;
  }
  ASSERT_TRUE(d.Start(options));
  ::close(pipe.write);
  pipe.write = -1;
  auto file = [&] { return dayFileText(d); };
  ASSERT_TRUE(waitForLines(file, 2, kStartUp)) << d.Stderr();

  if (kind == Stdout::kClosed) {
    // The daemon took /dev/null for its missing standard output, so the
    // day's file, opened later, did not land there.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(
                  "/proc/" + std::to_string(d.pid()) + "/fd/1", ec),
              "/dev/null");
  }
  if (kind == Stdout::kFullPipe) {
    // The banner is in the file, so its copy for standard output has given
    // up already: nothing of the daemon got into the full pipe. From here on
    // there is room again.
    const std::string drained = pipe.Drain();
    EXPECT_EQ(drained, std::string(filler, 'f'));
  }

  ASSERT_TRUE(waitForLines(file, 4, kNextCheck)) << file();
  EXPECT_EQ(d.PsCalls().size(), 1u);
  stop(d);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  const std::string text = file();
  EXPECT_EQ(LogMessages(text),
            (Messages{startPathLine(), msg::kBanner, agentMissingLine(),
                      msg::kStarted + std::string("SIGPIPE default"),
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
  if (kind == Stdout::kFullPipe) {
    // Once drained, the pipe got every later line, byte for byte as the
    // file did.
    const std::vector<std::string> lines = SplitLines(text);
    std::string later;
    for (size_t i = 2; i < lines.size(); ++i) later += lines[i] + "\n";
    EXPECT_EQ(pipe.Drain(), later);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdoutFault,
    ::testing::Values(StdoutCase{"ClosedAtStart", Stdout::kClosed},
                      StdoutCase{"DevFull", Stdout::kDevFull},
                      StdoutCase{"FullPipeNobodyReads", Stdout::kFullPipe},
                      StdoutCase{"PipeWhoseReaderHasGone",
                                 Stdout::kReaderGone}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the log directory taken away while the daemon runs ----

enum class LogDir { kDeleted, kReplacedByAFile };

struct LogDirCase {
  const char* name;
  LogDir fault;
};

void PrintTo(const LogDirCase& c, std::ostream* os) { *os << c.name; }

class LogDirectoryFault : public ::testing::TestWithParam<LogDirCase> {};

// The open day's file keeps taking lines whatever happens to its directory;
// the fault shows at the next set-up, at midnight. So the daemon's wall clock
// starts at 23:59:40 (libfaketime), the fault
// comes right after start-up, the daily job runs 20 seconds later, and the
// check 90 seconds after start. Root is not bound by permissions, so the
// directory is made unusable by putting a regular file in its place.
TEST_P(LogDirectoryFault, MidnightCopesAndTheCheckRuns) {
  if (tandrel_test::PortableBuild())
    GTEST_SKIP() << tandrel_test::kNoFakeTimeInPortable;
  ASSERT_TRUE(tandrel_test::CanFakeTime());
  const LogDir fault = GetParam().fault;
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartCommand + "\n");
  WriteFile(d.Path("start.sh"), "printf started\n");
  const std::string today = todayUtc();
  const std::time_t start = utcTime(today + " 23:59:40");
  const std::string todayLog = UtcLogName(start);
  const std::string tomorrowLog = UtcLogName(start + 86400);
  StartOptions options;
  options.env = d.FakeTimeEnv(start);
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  ASSERT_EQ(names(d.Path("work/log")), std::vector<std::string>{todayLog});

  if (fault == LogDir::kDeleted) {
    std::filesystem::remove_all(d.Path("work/log"));
  } else {
    std::filesystem::rename(d.Path("work/log"), d.Path("work/log.moved"));
    WriteFile(d.Path("work/log"), "not a directory\n");
  }

  Messages expected{startPathLine(), msg::kBanner};
  if (fault == LogDir::kReplacedByAFile) {
    expected.push_back("open log/" + tomorrowLog + ": not a directory");
    expected.push_back("open ./log/: not a directory");
  }
  expected.insert(expected.end(),
                  {agentMissingLine(), msg::kStarted + std::string("started")});
  ASSERT_TRUE(d.WaitForLines(expected.size(), kNextCheck)) << d.Stdout();
  stop(d);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  expected.insert(expected.end(), {msg::kStopping, msg::kExited});

  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessagesAnySource(out), expected);
  EXPECT_EQ(d.Stderr(), "");
  const std::vector<std::string> lines = SplitLines(out);
  // The check ran after midnight.
  ASSERT_EQ(lines.size(), expected.size());
  const auto check = LogLineTime(lines[expected.size() - 4]);
  ASSERT_TRUE(check);
  EXPECT_GE(*check, start + 20);

  if (fault == LogDir::kDeleted) {
    // Midnight made the directory again, 0755, with the new day's file,
    // which holds every line from midnight on; the lines before went with
    // the old file and stay on standard output.
    struct stat st {};
    ASSERT_EQ(::stat(d.Path("work/log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(names(d.Path("work/log")), std::vector<std::string>{tomorrowLog});
    std::string fromMidnight;
    for (size_t i = 2; i < lines.size(); ++i) fromMidnight += lines[i] + "\n";
    EXPECT_EQ(ReadFile(d.Path("work/log/" + tomorrowLog)), fromMidnight);
  } else {
    // Logging went on into the old day's file, wherever it now lies: it
    // holds every line, the two errors of midnight included.
    EXPECT_EQ(ReadFile(d.Path("work/log.moved/" + todayLog)), out);
    EXPECT_EQ(names(d.Path("work/log.moved")),
              std::vector<std::string>{todayLog});
    EXPECT_EQ(ReadFile(d.Path("work/log")), "not a directory\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogDirectoryFault,
    ::testing::Values(LogDirCase{"Deleted", LogDir::kDeleted},
                      LogDirCase{"ReplacedByAFile", LogDir::kReplacedByAFile}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a full disk ----

// The working directory is a small tmpfs, mounted in a mount namespace of the
// daemon's own (so nothing is left mounted whatever happens), and filled up
// after start-up. The start command's output makes a line longer than any
// room left in the day's file. The line is lost to the file, which stays
// whole; once room comes back, the lines after it land again.
TEST(DiskFull, TheDaysFileStaysWholeAndTakesLinesAgainOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartCommand + "\n");
  WriteFile(d.Path("start.sh"), "head -c 6000 /dev/zero | tr '\\0' x\n");
  StartOptions options;
  options.wrapper = {
      RealProgram("unshare"), "--mount", "--propagation", "private", "/bin/sh",
      "-c",
      // Carries the configuration over to the tmpfs that covers the working
      // directory, then becomes the daemon.
      "set -e\n"
      "cp -R config ../config.copy\n"
      "mount -t tmpfs -o size=256k,mode=0755 tandrel-disk \"$PWD\"\n"
      "cd \"$PWD\"\n"
      "cp -R ../config.copy config\n"
      "exec \"$0\"\n"};
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  // The tmpfs, held open: it is reachable only through the daemon, and it
  // stays readable through this descriptor after the daemon has gone.
  const int disk = ::open(("/proc/" + std::to_string(d.pid()) + "/cwd").c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(disk, 0);
  auto readAt = [disk](const std::string& name) {
    return ReadFile("/proc/self/fd/" + std::to_string(disk) + "/" + name);
  };
  const std::string logName =
      "log/" + UtcLogName(*LogLineTime(SplitLines(d.Stdout()).at(0)));
  ASSERT_EQ(readAt(logName), d.Stdout());

  const int fill =
      ::openat(disk, "filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fill, 0);
  const std::string block(4096, 'z');
  while (::write(fill, block.data(), block.size()) > 0) {
  }
  ::close(fill);

  ASSERT_TRUE(d.WaitForLines(4, kNextCheck)) << d.Stdout();
  EXPECT_EQ(d.PsCalls().size(), 1u);
  ASSERT_EQ(::unlinkat(disk, "filler", 0), 0);
  stop(d);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  const std::string out = d.Stdout();
  const std::string bigLine = msg::kStarted + std::string(6000, 'x');
  EXPECT_EQ(LogMessages(out),
            (Messages{startPathLine(), msg::kBanner, agentMissingLine(),
                      bigLine, msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");

  // The file holds whole lines of standard output, in order: the start-up
  // lines and the stop, but not the long line, whatever else the full disk
  // took.
  const std::string text = readAt(logName);
  ::close(disk);
  const Messages inFile = LogMessages(text);
  ASSERT_GE(inFile.size(), 4u) << text.substr(0, 2000);
  EXPECT_EQ(inFile.front(), startPathLine());
  EXPECT_EQ(inFile[1], msg::kBanner);
  EXPECT_EQ(inFile[inFile.size() - 2], msg::kStopping);
  EXPECT_EQ(inFile.back(), msg::kExited);
  EXPECT_EQ(std::count(inFile.begin(), inFile.end(), bigLine), 0);
  const std::vector<std::string> outLines = SplitLines(out);
  std::printf("the day's file kept %zu of %zu lines\n", inFile.size(),
              outLines.size());
  size_t at = 0;
  for (const std::string& line : SplitLines(text)) {
    while (at < outLines.size() && outLines[at] != line) ++at;
    EXPECT_LT(at, outLines.size()) << "not on standard output, or out of "
                                      "order: "
                                   << line.substr(0, 200);
  }
}

// ---- `bash` that crashes ----

// A `bash` first in PATH that dies of SIGSEGV the first time and of SIGABRT
// after, leaving no core. Each check logs the failed probe and starts
// nothing; the next one runs on time.
TEST(CrashingBash, EachCheckLogsItsSignalAndTheNextCheckRuns) {
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartCommand + "\n");
  WriteFile(d.Path("start.sh"), "touch ../started\n");
  WriteScript(d.Path("bin/bash"),
              "echo \"$*\" >> '" + d.Path("bash-calls") + "'\n" + "if [ -e '" +
                  d.Path("crashed") + "' ]; then sig=ABRT\n" + "else touch '" +
                  d.Path("crashed") + "'; sig=SEGV; fi\n" +
                  // A limit of one byte leaves no core, whether cores go to
                  // a file or to a program.
                  "exec prlimit --core=1:1 /bin/sh -c \"kill -$sig \\$\\$\"\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  ASSERT_TRUE(d.WaitForLines(3, kNextCheck)) << d.Stdout();
  ASSERT_TRUE(d.WaitForLines(4, kNextCheck)) << d.Stdout();
  stop(d);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  const std::string out = d.Stdout();
  EXPECT_EQ(
      LogMessages(out),
      (Messages{startPathLine(), msg::kBanner,
                msg::kProbeFailed + std::string("signal: segmentation fault"),
                msg::kProbeFailed + std::string("signal: aborted"),
                msg::kStopping, msg::kExited}));
  const std::vector<std::string> lines = SplitLines(out);
  const auto first = LogLineTime(lines.at(2));
  const auto second = LogLineTime(lines.at(3));
  ASSERT_TRUE(first && second);
  EXPECT_GE(*second - *first, 89);
  EXPECT_LE(*second - *first, 91);
  const std::string probe =
      "-c ps -ef|grep norvane-agent-release|grep -v grep|awk '{printf $2}'\n";
  EXPECT_EQ(ReadFile(d.Path("bash-calls")), probe + probe);
  EXPECT_TRUE(d.PsCalls().empty());
  EXPECT_FALSE(std::filesystem::exists(d.Path("started")));
  EXPECT_EQ(ReadFile(dayFile(d)), out);
}

// ---- start commands that hold on ----

// The start command starts the "agent" with a double fork: the grandchild
// belongs to nobody the daemon waits for, yet it holds the command's output
// pipes until the test lets it end. The run waits for the pipes; meanwhile
// the next check runs on schedule, finds the agent and logs nothing; a stop
// waits for the held run and no longer.
TEST(DoubleForkingStartCommand, NextCheckRunsAndTheStopWaitsForThePipes) {
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartCommand + "\n");
  WriteFile(d.Path("hold"), "");
  WriteFile(d.Path("start.sh"), std::string("printf '%s' '") + kAgentLine +
                                    "' > ../ps-table\n"
                                    "( ( while [ -e ../hold ]; do sleep 0.1; "
                                    "done ) & )\n"
                                    "printf started\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  ASSERT_TRUE(d.WaitForLines(3, kNextCheck)) << d.Stdout();
  ASSERT_TRUE(
      Daemon::WaitFor([&] { return d.PsCalls().size() >= 2; }, kNextCheck))
      << d.Stdout();
  // The second check has found the agent; give its (silent) end a moment.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{startPathLine(), msg::kBanner, agentMissingLine()}));

  stop(d);
  ASSERT_TRUE(d.WaitForLines(4, kExit)) << d.Stdout();
  ASSERT_TRUE(d.WaitUntilDelivered(SIGTERM, kExit));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(d.Running());
  std::filesystem::remove(d.Path("hold"));
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out),
            (Messages{startPathLine(), msg::kBanner, agentMissingLine(),
                      msg::kStopping, msg::kStarted + std::string("started"),
                      msg::kExited}));
  EXPECT_EQ(d.PsCalls().size(), 2u);
  EXPECT_EQ(ReadFile(dayFile(d)), out);
}

// A start command that never ends by itself: SIGTERM, twice, gets the stop
// line, and the exit line comes only once the command has ended (here by a
// signal, which the run logs first).
TEST(EndlessStartCommand, TheExitLineComesOnlyAfterItEnds) {
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartCommand + "\n");
  WriteFile(d.Path("hold"), "");
  // `bash -c` runs the one command in its own place, so $$ is the process
  // the daemon waits for.
  WriteFile(d.Path("start.sh"),
            "echo $$ > ../command.pid\n"
            "while [ -e ../hold ]; do sleep 0.1; done\n");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(Daemon::WaitFor(
      [&] { return lineCount(ReadFile(d.Path("command.pid"))) == 1; },
      kNextCheck))
      << d.Stdout() << d.Stderr();
  stop(d);
  ASSERT_TRUE(d.WaitForLines(4, kExit)) << d.Stdout();
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitUntilDelivered(SIGTERM, kExit));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(d.Running());
  EXPECT_EQ(LogMessages(d.Stdout()),
            (Messages{startPathLine(), msg::kBanner, agentMissingLine(),
                      msg::kStopping}));

  const pid_t command =
      static_cast<pid_t>(std::stol(ReadFile(d.Path("command.pid"))));
  ASSERT_EQ(::kill(command, SIGTERM), 0);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));
  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out),
            (Messages{startPathLine(), msg::kBanner, agentMissingLine(),
                      msg::kStopping,
                      msg::kStartFailed + std::string("signal: terminated"),
                      msg::kExited}));
  EXPECT_EQ(ReadFile(dayFile(d)), out);
}

// ---- the wall clock jumping ----

struct JumpCase {
  const char* name;
  const char* start;  // the daemon's wall clock at start, today (UTC)
  long jump;          // seconds, right after start-up
  // When the check runs, in the daemon's wall-clock seconds after its start,
  // and the earliest it may.
  long checkAt;
  long notBefore;
  bool crossesMidnight;
};

void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

class ClockJump : public ::testing::TestWithParam<JumpCase> {};

// The scheduler waits on the monotonic clock and compares due times with the
// wall clock when it wakes. Forward: the check runs at its wake-up, with no
// run made up. Back: it waits until the wall clock reaches the planned time
// again. Forward over midnight: the daily job wakes the scheduler at the
// planned midnight, and the check, overdue by then, runs at that wake-up too.
TEST_P(ClockJump, TheCheckRunsAtItsWakeUpAndNotBeforeItsTime) {
  if (tandrel_test::PortableBuild())
    GTEST_SKIP() << tandrel_test::kNoFakeTimeInPortable;
  ASSERT_TRUE(tandrel_test::CanFakeTime());
  const JumpCase& c = GetParam();
  Daemon d;
  d.WriteConfig(std::string("startPath=") + kStartCommand + "\n");
  WriteFile(d.Path("start.sh"), "printf started\n");
  const std::time_t start = utcTime(todayUtc() + " " + c.start);
  StartOptions options;
  options.env = d.FakeTimeEnv(start);
  ASSERT_TRUE(d.Start(options));
  ASSERT_TRUE(d.WaitForLines(2, kStartUp)) << d.Stderr();
  // The jump must find the scheduler's loop asleep, its wait reckoned from
  // the clock at start-up. A loop thread that first reads the clock after the
  // jump (it may start late on a slow machine) finds the check overdue and
  // rightly runs it at once, which is not the case under test.
  ASSERT_TRUE(
      Daemon::WaitFor([&] { return allThreadsAsleep(d.pid()); }, kStartUp));
  d.ShiftFakeTime(c.jump);

  ASSERT_TRUE(d.WaitForLines(4, kNextCheck)) << d.Stdout();
  EXPECT_EQ(d.PsCalls().size(), 1u);
  stop(d);
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  const std::string out = d.Stdout();
  EXPECT_EQ(LogMessages(out),
            (Messages{startPathLine(), msg::kBanner, agentMissingLine(),
                      msg::kStarted + std::string("started"), msg::kStopping,
                      msg::kExited}));
  const std::vector<std::string> lines = SplitLines(out);
  const auto banner = LogLineTime(lines.at(1));
  const auto check = LogLineTime(lines.at(2));
  ASSERT_TRUE(banner && check);
  EXPECT_LE(*banner - start, 1);
  EXPECT_GE(*check - start, c.notBefore) << lines.at(2);
  EXPECT_LE(*check - start, c.checkAt + 3) << lines.at(2);

  // Nothing written is lost: the day's file, or the two days' files
  // together, hold what standard output got.
  const std::string todayLog = UtcLogName(start);
  if (!c.crossesMidnight) {
    EXPECT_EQ(names(d.Path("work/log")), std::vector<std::string>{todayLog});
    EXPECT_EQ(ReadFile(d.Path("work/log/" + todayLog)), out);
  } else {
    const std::string tomorrowLog = UtcLogName(start + 86400);
    EXPECT_EQ(names(d.Path("work/log")),
              (std::vector<std::string>{todayLog, tomorrowLog}));
    const std::string before = ReadFile(d.Path("work/log/" + todayLog));
    const std::string after = ReadFile(d.Path("work/log/" + tomorrowLog));
    EXPECT_EQ(before + after, out);
    // The start-up lines stay in the old day's file, the stop goes to the
    // new one; the check's lines went to either, as the switch and the check
    // raced.
    EXPECT_EQ(before.substr(0, lines[0].size() + lines[1].size() + 2),
              lines[0] + "\n" + lines[1] + "\n");
    EXPECT_TRUE(after.ends_with(lines[4] + "\n" + lines[5] + "\n")) << after;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockJump,
    ::testing::Values(
        // The wake-up comes 90 s after start as planned, an hour later on
        // the wall clock. (A second's slack below: the planned wake-up may
        // come a moment before the whole second.)
        JumpCase{"ForwardAnHour", "12:00:00", 3600, 3690, 3690 - 1, false},
        // At the planned wake-up the wall clock shows 30 s too early: the
        // check waits for its planned time.
        JumpCase{"BackHalfAMinute", "12:00:00", -30, 90, 90, false},
        // Midnight is 30 s after start on the planned clock, and is passed
        // at once: the wake-up for midnight comes after 30 s.
        JumpCase{"ForwardOverMidnight", "23:59:30", 3600, 3630, 3630 - 1,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
