#include "platform/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/localTime.h"
#include "platform/startupState.h"
#include "support/childReport.h"
#include "support/emulation.h"
#include "support/fdCapture.h"
#include "support/files.h"
#include "support/interrupter.h"
#include "support/scopedEnv.h"
#include "support/tempDir.h"
#include "support/waitFor.h"

namespace platform {
namespace {

using tandrel_test::FdCapture;
using tandrel_test::ReadFile;
using tandrel_test::TempDir;

// Opens the log file `path`; null, and a failure of the test, when it cannot.
std::shared_ptr<LogFile> openLog(const std::string& path) {
  Result<std::shared_ptr<LogFile>> file = LogFile::Open(path);
  EXPECT_TRUE(file) << file.error().text;
  return file ? *file : nullptr;
}

// The wall clock in whole seconds, read as the logger reads it. time(2) is
// no substitute: it reads the kernel's coarse clock, which can still show the
// previous second when the logger's clock has moved on.
std::time_t wallSeconds() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// "YYYY/MM/DD HH:MM:SS " for `t`, built independently of the logger.
std::string stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Checks that `line` is `prefix`, a stamp of a second in [from, to], then
// `rest`.
void expectLine(const std::string& line, const std::string& prefix,
                std::time_t from, std::time_t to, const std::string& rest) {
  for (std::time_t t = from; t <= to; ++t) {
    if (line == prefix + stamp(t) + rest) return;
  }
  ADD_FAILURE() << "unexpected line: [" << line << "] want [" << prefix
                << stamp(from) << rest << "]";
}

// The values of an entry are written one space apart, an error as its text,
// a value ending in a space keeping it.
TEST(LoggerTest, WritesTheValuesOfAnEntryOneSpaceApart) {
  const Error exitStatus{"exit status 1"};
  const Error denied{"open x: permission denied"};
  const Error errorC{"c"};
  const std::string empty;
  using PartList = std::vector<std::string_view>;
  auto parts = [](auto array) { return PartList(array.begin(), array.end()); };
  struct Case {
    PartList message;
    std::string want;
  } cases[] = {
      {parts(LogMessageParts("唤醒错误 err: ", exitStatus)),
       "唤醒错误 err:  exit status 1"},
      {parts(LogMessageParts("唤醒完成: ", empty)), "唤醒完成:  "},
      {parts(LogMessageParts("a", "b", errorC)), "a b c"},
      {parts(LogMessageParts("only")), "only"},
      {parts(LogMessageParts(denied)), "open x: permission denied"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    int fd = ::open("out", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    Logger logger;
    logger.SetOutput(std::make_shared<FdOutput>(fd));
    std::time_t before = wallSeconds();
    logger.Write(std::source_location::current(), c.message);
    std::time_t after = wallSeconds();
    ::close(fd);
    expectLine(ReadFile("out"), "", before, after, c.want + "\n");
  }
}

// A line handed over in many pieces of every size, empty ones among them,
// arrives whole and in order: through a pipe, where it goes in pieces of at
// most PIPE_BUF bytes, and into a log file.
TEST(LogOutputTest, WritesALineGivenInPiecesByteForByte) {
  TempDir dir;
  std::vector<std::string> texts = {"", "head ", std::string(5000, 'b'), ""};
  for (int i = 0; i < 40; ++i) texts.push_back(std::string(1, 'c' + i % 20));
  texts.push_back(std::string(70000, 'd'));
  texts.push_back("");
  texts.push_back(std::string(PIPE_BUF - 1, 'e'));
  texts.push_back("\n");
  std::string whole;
  for (const std::string& t : texts) whole += t;
  const std::vector<std::string_view> parts(texts.begin(), texts.end());

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, n);
  });
  FdOutput(fds[1]).WriteParts(parts);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(received == whole) << received.size() << " of " << whole.size();

  const std::shared_ptr<LogFile> file = openLog("day.log");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write(parts));
  EXPECT_TRUE(ReadFile("day.log") == whole);
}

TEST(LoggerTest, DefaultStateWritesDateTimeAndMessageToStderr) {
  FdCapture err(STDERR_FILENO);
  Logger logger;
  std::time_t before = wallSeconds();
  logger.Write(std::source_location::current(),
               "程序发生致命错误，即将退出: x");
  std::time_t after = wallSeconds();
  expectLine(err.Read(), "", before, after, "程序发生致命错误，即将退出: x\n");
}

TEST(LoggerTest, SetUpStateAddsPrefixAndShortLocation) {
  TempDir dir;
  int fd = ::open("out", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Logger logger;
  logger.SetOutput(std::make_shared<FdOutput>(fd));
  logger.SetPrefix("[norvane-agent-daemon]");
  logger.SetHeader(Logger::Header::kDateTimeLocation);
  std::time_t before = wallSeconds();
  const auto where = std::source_location::current();
  logger.Write(where, "first line\nsecond line");
  std::time_t after = wallSeconds();
  ::close(fd);
  expectLine(ReadFile("out"), "[norvane-agent-daemon]", before, after,
             "logger_test.cpp:" + std::to_string(where.line()) +
                 ": first line\nsecond line\n");
}

TEST(LogFileTest, ClosedFileRejectsWritesAndNeverReachesItsSuccessor) {
  TempDir dir;
  const std::shared_ptr<LogFile> file = openLog("old.log");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Write("before\n"));
  EXPECT_FALSE(file->Close());
  // The freed descriptor number goes to the next open.
  int next = ::open("next", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(next, 0);
  EXPECT_FALSE(file->Write("after\n"));
  EXPECT_FALSE(file->Close());
  ::close(next);
  EXPECT_EQ(ReadFile("old.log"), "before\n");
  EXPECT_EQ(ReadFile("next"), "");
}

TEST(LogFileTest, OpenAppendsCloseOnExecAndRefusesSymlinks) {
  TempDir dir;
  tandrel_test::WriteFile("day.log", "kept\n");
  const std::shared_ptr<LogFile> file = openLog("day.log");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("more\n"));
  EXPECT_EQ(ReadFile("day.log"), "kept\nmore\n");

  tandrel_test::WriteFile("target", "");
  ASSERT_EQ(::symlink("target", "link.log"), 0);
  Result<std::shared_ptr<LogFile>> link = LogFile::Open("link.log");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text,
            "open link.log: too many levels of symbolic links");
  EXPECT_EQ(ReadFile("target"), "");

  EXPECT_EQ(LogFile::Open("missing/x.log").error().text,
            "open missing/x.log: no such file or directory");
}

// A line that only part of fits (here the file-size limit stops the write
// part-way, as a full disk does) is taken back off the file, which keeps
// whole lines only; the next line that fits lands after the last whole one.
// Needs no root, unlike the full-disk case end to end.
TEST(LogFileTest, ALineCutShortIsTakenBackOffTheFile) {
  TempDir dir;
  const std::string report = tandrel_test::ReportFromChild([] {
    // Past the limit a write fails with EFBIG instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    Result<std::shared_ptr<LogFile>> file = LogFile::Open("day.log");
    if (!file) return file.error().text;
    if (!(*file)->Write("first line\n")) return std::string("first failed");
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = 21;  // room for ten more bytes
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit");
    const std::string_view parts[] = {"a line much longer than ",
                                      "the room that is left\n"};
    const bool cut = (*file)->Write(parts);
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (cut) return std::string("the long line was written whole");
    if (!(*file)->Write("third line\n")) return std::string("third failed");
    return ReadFile("day.log");
  });
  EXPECT_EQ(report, "first line\nthird line\n");
}

// Every line is written whole, and the file receives exactly what standard
// output receives.
TEST(FanOutOutputTest, ManyThreadsNeverMixLines) {
  TempDir dir;
  int out = ::open("stdout", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  const std::shared_ptr<LogFile> file = openLog("day.log");
  ASSERT_TRUE(file);
  Logger logger;
  logger.SetOutput(std::make_shared<FanOutOutput>(out, file));
  logger.SetPrefix("[p]");
  logger.SetHeader(Logger::Header::kDateTimeLocation);

  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      std::string filler(static_cast<size_t>(50 + t * 300), 'a' + t);
      const std::string thread = std::to_string(t);
      for (int i = 0; i < kLines; ++i) {
        const std::string line = std::to_string(i);
        logger.Write(std::source_location::current(),
                     LogMessageParts(thread, line, filler));
      }
    });
  }
  for (auto& th : threads) th.join();
  ::close(out);

  const std::string fromStdout = ReadFile("stdout");
  EXPECT_EQ(ReadFile("day.log"), fromStdout);
  std::set<std::pair<int, int>> seen;
  size_t pos = 0;
  while (pos < fromStdout.size()) {
    size_t end = fromStdout.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = fromStdout.substr(pos, end - pos);
    pos = end + 1;
    // [p]YYYY/MM/DD HH:MM:SS logger_test.cpp:N: t i filler
    ASSERT_EQ(line.rfind("[p]", 0), 0u) << line;
    size_t msg = line.find(": ", 23);
    ASSERT_NE(msg, std::string::npos) << line;
    int t = -1, i = -1;
    char fill = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + msg + 2, "%d %d %c", &t, &i, &fill), 3)
        << line;
    std::string filler(static_cast<size_t>(50 + t * 300), 'a' + t);
    EXPECT_EQ(line.substr(line.size() - filler.size() - 1), " " + filler);
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(FanOutOutputTest, FailingStandardOutputDoesNotSilenceTheFile) {
  TempDir dir;
  const std::shared_ptr<LogFile> file = openLog("day.log");
  ASSERT_TRUE(file);
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  FanOutOutput(full, file).Write("disk full on stdout\n");
  ::close(full);
  EXPECT_EQ(ReadFile("day.log"), "disk full on stdout\n");
}

TEST(FanOutOutputTest, VanishedReaderNeitherKillsNorSilences) {
  TempDir dir;
  InitProcessSignals();  // the daemon ignores SIGPIPE for itself
  const std::shared_ptr<LogFile> file = openLog("day.log");
  ASSERT_TRUE(file);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  FanOutOutput(fds[1], file).Write("reader gone\n");
  ::close(fds[1]);
  EXPECT_EQ(ReadFile("day.log"), "reader gone\n");
}

// A reader that stopped reading costs standard output the line, but neither
// stalls the logger nor keeps the line from the file.
TEST(FanOutOutputTest, FullPipeDoesNotStallTheLogger) {
  TempDir dir;
  const std::shared_ptr<LogFile> file = openLog("day.log");
  ASSERT_TRUE(file);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::string block(4096, 'x');
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);  // blocking again, like stdout
  FanOutOutput(fds[1], file).Write("pipe is full\n");
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(ReadFile("day.log"), "pipe is full\n");
}

// Fills the pipe whose write end is `fd`, which stays blocking.
void fillPipe(int fd) {
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
}

// A line waits for room in a full pipe (standard output whose reader lags,
// or the day's file when it is a FIFO) while a real signal, whose handler was
// installed without SA_RESTART, interrupts the wait again and again: the
// wait goes on, and the line arrives whole, once, when the reader reads.
TEST(LogOutputTest, SignalsInterruptingAWriteToAFullPipeLoseNothing) {
  TempDir dir;
  for (const bool dayFile : {false, true}) {
    SCOPED_TRACE(dayFile ? "the day's file, a FIFO" : "standard output");
    int reader = -1;
    std::shared_ptr<LogFile> file;
    std::shared_ptr<FdOutput> stream;
    int streamFd = -1;
    if (dayFile) {
      ASSERT_EQ(::mkfifo("day.log", 0644), 0);
      // Opened for reading and writing, the FIFO never blocks the open.
      file = openLog("day.log");
      ASSERT_TRUE(file);
      reader = ::open("day.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int filler = ::open("day.log", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(filler, 0);
      fillPipe(filler);
      ::close(filler);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      reader = fds[0];
      streamFd = fds[1];
      ASSERT_EQ(::fcntl(reader, F_SETFL, O_NONBLOCK), 0);
      fillPipe(streamFd);
      stream = std::make_shared<FdOutput>(streamFd);
    }
    ASSERT_GE(reader, 0);

    std::atomic<bool> written{false};
    std::thread writer([&] {
      const std::string_view line = "a line\n";
      if (dayFile) {
        file->Write({&line, 1});
      } else {
        stream->Write(line);
      }
      written = true;
    });
    std::string got;
    {
      tandrel_test::Interrupter signals;
      signals.Storm(writer.native_handle());
      const int before = tandrel_test::Interrupter::Delivered();
      tandrel_test::WaitFor(
          [&] {
            return written ||
                   tandrel_test::Interrupter::Delivered() - before >= 20;
          },
          std::chrono::seconds(60), std::chrono::milliseconds(1));
      EXPECT_FALSE(written) << "the line did not wait for room";
      char buf[65536];
      for (bool last = false;;) {
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || errno != EAGAIN) {
          ADD_FAILURE() << "read " << n << ", errno " << errno;
          break;
        }
        if (last) break;
        last = written;  // once written, one more pass takes the rest
        if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    writer.join();
    ::close(reader);
    if (streamFd >= 0) ::close(streamFd);
    ASSERT_GE(got.size(), 7u);
    EXPECT_EQ(got.find_first_not_of('x'), got.size() - 7);
    EXPECT_EQ(got.substr(got.size() - 7), "a line\n");
  }
}

// The zone is read once per process, so each case runs in a child.
TEST(LocalTimeTest, EmptyOrUnknownZoneMeansUtc) {
  if (tandrel_test::UnderEmulation()) {
    GTEST_SKIP() << tandrel_test::kEmulatedReexec;
  }
  // Re-executed children, so that no earlier zone read of this process counts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* zone : {"", "No/Such_Zone"}) {
    EXPECT_EXIT(
        {
          ::setenv("TZ", zone, 1);
          const std::time_t t = 1781740800 + 3600 * 5 + 7;
          std::tm local = LocalTime(t);
          std::tm utc{};
          gmtime_r(&t, &utc);
          std::_Exit(
              local.tm_hour == utc.tm_hour && local.tm_mday == utc.tm_mday ? 0
                                                                           : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "TZ=" << zone;
  }
  EXPECT_EXIT(
      {
        ::setenv("TZ", "Asia/Shanghai", 1);
        std::tm local = LocalTime(0);
        std::_Exit(local.tm_hour == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Everything written so far to the pipe whose read end is `fd`, which has no
// writer left.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
  return text;
}

// The journal's view of a stream: each line without its "<N>" prefix, and
// the priorities taken off, in order.
struct JournalView {
  std::string text;
  std::string priorities;
};
JournalView asJournalReadsIt(const std::string& stream) {
  JournalView view;
  for (const std::string& line : tandrel_test::SplitLines(stream)) {
    if (line.size() >= 3 && line[0] == '<' && line[2] == '>' &&
        line[1] >= '0' && line[1] <= '7') {
      view.priorities += line[1];
      view.text += line.substr(3) + "\n";
    } else {
      view.priorities += '-';
      view.text += line + "\n";
    }
  }
  return view;
}

// Into the journal's stream every line of an entry, those its values carry
// included, begins with the entry's priority; the journal, taking it off,
// stores what the day's file holds. Any other stream, and the file, get the
// lines unchanged.
TEST(FanOutOutputTest, TheJournalsStreamGetsEachLinesPriority) {
  struct Entry {
    Priority priority;
    std::string message;
    std::string want;  // the priority of each line it makes, in order
  } entries[] = {
      {Priority::kInfo, "Tandrel started successfully.", "6"},
      {Priority::kWarning, "agent missing", "4"},
      {Priority::kError, "唤醒错误 err:  exit status 78", "3"},
      {Priority::kInfo, "唤醒完成:  one\ntwo\n\nfour\n", "66666"},
      {Priority::kError, "first\nsecond", "33"},
  };
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "plain stream");
    TempDir dir;
    const std::shared_ptr<LogFile> file = openLog("day.log");
    ASSERT_TRUE(file);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Logger logger;
    logger.SetOutput(std::make_shared<FanOutOutput>(fds[1], journal, file));
    logger.SetPrefix("[norvane-agent-daemon]");
    std::string wantPriorities;
    for (const Entry& e : entries) {
      logger.Write(std::source_location::current(), e.message, e.priority);
      wantPriorities += journal ? e.want : std::string(e.want.size(), '-');
    }
    ::close(fds[1]);
    const std::string stream = drain(fds[0]);
    ::close(fds[0]);

    const JournalView view = asJournalReadsIt(stream);
    EXPECT_EQ(view.priorities, wantPriorities);
    EXPECT_EQ(view.text, ReadFile("day.log"));
    if (!journal) {
      EXPECT_EQ(stream, ReadFile("day.log"));
    }
  }
}

// A FdOutput made without being told reads JOURNAL_STREAM for itself; an
// entry that is not one (WriteParts, a line written as is) gets no prefix.
TEST(FdOutputTest, TellsTheJournalsStreamByJournalStream) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  const std::string here =
      std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string_view entry[] = {"an entry\n"};
  {
    tandrel_test::ScopedEnv env("JOURNAL_STREAM", here);
    FdOutput output(fds[1]);
    output.WriteEntry(Priority::kWarning, entry);
    output.Write("a line\n");
  }
  {
    tandrel_test::ScopedEnv env("JOURNAL_STREAM", std::nullopt);
    FdOutput(fds[1]).WriteEntry(Priority::kWarning, entry);
  }
  ::close(fds[1]);
  EXPECT_EQ(drain(fds[0]), "<4>an entry\na line\nan entry\n");
  ::close(fds[0]);
}

// Every line that could not be written is counted, per output.
TEST(FanOutOutputTest, CountsTheLinesEachOutputLost) {
  TempDir dir;
  const std::shared_ptr<LogFile> file = openLog("day.log");
  ASSERT_TRUE(file);
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const LogWriteFailures before = CountLogWriteFailures();
  FanOutOutput output(full, false, file);
  output.Write("stream lost\n");
  ASSERT_FALSE(file->Close());
  output.WriteEntry(Priority::kError, {{std::string_view("both lost\n")}});
  ::close(full);
  const LogWriteFailures after = CountLogWriteFailures();
  EXPECT_EQ(after.stream - before.stream, 2u);
  EXPECT_EQ(after.file - before.file, 1u);
  EXPECT_EQ(ReadFile("day.log"), "stream lost\n");
}

// One thread's entries, one after the other: the stamp made for a second is
// reused only for that same second in the same zone. Each step would show
// a stale time or date if it were taken from the step before: the next
// second across the start and the end of daylight saving time and across
// midnight into a new year, a step of the clock back, another zone at the
// same instant, and years of more or fewer than four digits.
TEST(LogStampTest, FollowsTheSecondTheClockAndTheZone) {
  struct Step {
    const char* zone;
    std::time_t t;
    const char* stamp;
    LocalDate date;
  };
  const Step steps[] = {
      {"Europe/Berlin", 1774745999, "2026/03/29 01:59:59 ", {2026, 3, 29}},
      {"Europe/Berlin", 1774745999, "2026/03/29 01:59:59 ", {2026, 3, 29}},
      {"Europe/Berlin", 1774746000, "2026/03/29 03:00:00 ", {2026, 3, 29}},
      {"Europe/Berlin", 1792889999, "2026/10/25 02:59:59 ", {2026, 10, 25}},
      {"Europe/Berlin", 1792890000, "2026/10/25 02:00:00 ", {2026, 10, 25}},
      {"Europe/Berlin", 1798757999, "2026/12/31 23:59:59 ", {2026, 12, 31}},
      {"Europe/Berlin", 1798758000, "2027/01/01 00:00:00 ", {2027, 1, 1}},
      {"Europe/Berlin", 1798757999, "2026/12/31 23:59:59 ", {2026, 12, 31}},
      {"Etc/GMT+12", 1798757999, "2026/12/31 10:59:59 ", {2026, 12, 31}},
      {"Etc/GMT-14", 1798757999, "2027/01/01 12:59:59 ", {2027, 1, 1}},
      {"Europe/Berlin", 1798757999, "2026/12/31 23:59:59 ", {2026, 12, 31}},
      {"UTC", 253402300800, "10000/01/01 00:00:00 ", {10000, 1, 1}},
      {"UTC", -30610224001, "0999/12/31 23:59:59 ", {999, 12, 31}},
  };
  std::optional<tandrel_test::ScopedZone> zone;
  std::string zoneName;
  for (const Step& step : steps) {
    if (step.zone != zoneName) {
      zone.emplace(step.zone);
      zoneName = step.zone;
    }
    LocalDate date;
    EXPECT_EQ(LogStamp(step.t, &date), step.stamp)
        << step.zone << " " << step.t;
    EXPECT_EQ(date, step.date) << step.zone << " " << step.t;
  }
}

}  // namespace
}  // namespace platform
