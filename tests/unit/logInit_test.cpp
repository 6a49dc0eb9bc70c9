#include "common/logInit.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/childReport.h"
#include "support/emulation.h"
#include "support/fdCapture.h"
#include "support/files.h"
#include "support/logCapture.h"
#include "support/logLines.h"
#include "support/scopedEnv.h"
#include "support/syscallFilter.h"
#include "support/tempDir.h"

namespace {

using tandrel_test::CurrentLogFile;
using tandrel_test::FdCapture;
using tandrel_test::ReadFile;
using tandrel_test::TempDir;
using tandrel_test::TodaysLogName;
using tandrel_test::WriteFile;

// Each entry of a log after set-up without its date and time: the prefix,
// the location and the message. An entry without that header, or unfinished,
// comes back whole behind "BAD LINE: ".
std::vector<std::string> withoutStamps(const std::string& text) {
  std::vector<std::string> entries;
  for (const auto& e : tandrel_test::ParseLog(text, tandrel_test::kDaemonLog)) {
    entries.push_back(e.headed && e.ended
                          ? tandrel_test::kDaemonLog.prefix + e.file + ":" +
                                std::to_string(e.line) + ": " + e.message
                          : "BAD LINE: " + e.raw);
  }
  return entries;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Each case starts from the logger's default state and leaves it so.
class LogInitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tandrel_test::ResetProcessLogger();
    tandrel_test::CloseCurrentLogFile();
  }

  TempDir dir_;
};

TEST_F(LogInitTest, FirstSetUpCreatesDirectoryAndFileUnderUmask) {
  for (mode_t mask : {022, 077}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all("log");
    mode_t old = ::umask(mask);
    {
      FdCapture out(STDOUT_FILENO);
      InitLog("./log/");
      const int line = __LINE__ + 1;
      TLOG("after set-up");
      const std::string file = ReadFile("log/" + TodaysLogName());
      EXPECT_EQ(file, out.Read());
      EXPECT_EQ(
          withoutStamps(file),
          std::vector<std::string>{"[norvane-agent-daemon]logInit_test.cpp:" +
                                   std::to_string(line) + ": after set-up"});
    }
    ::umask(old);
    EXPECT_EQ(modeOf("log"), 0755u);
    EXPECT_EQ(modeOf("log/" + TodaysLogName()), 0644u & ~mask);
    TearDown();
  }
}

TEST_F(LogInitTest, SecondSetUpSameDayAppendsAndClosesTheEarlierHandle) {
  FdCapture out(STDOUT_FILENO);
  InitLog("./log/");
  const int lineOne = __LINE__ + 1;
  TLOG("one");
  std::shared_ptr<platform::LogFile> first = CurrentLogFile();
  InitLog("./log/");
  const int lineTwo = __LINE__ + 1;
  TLOG("two");
  EXPECT_NE(CurrentLogFile(), first);
  EXPECT_FALSE(first->Write("late\n"));
  EXPECT_EQ(
      withoutStamps(ReadFile("log/" + TodaysLogName())),
      (std::vector<std::string>{"[norvane-agent-daemon]logInit_test.cpp:" +
                                    std::to_string(lineOne) + ": one",
                                "[norvane-agent-daemon]logInit_test.cpp:" +
                                    std::to_string(lineTwo) + ": two"}));
}

// Another thread logs while the set-up runs again and again, as the daily job
// runs it at midnight while checks log: every line that reaches standard
// output reaches the day's file too, in the same order.
TEST_F(LogInitTest, EveryLineReachesTheFileWhileTheSetUpRunsAgain) {
  constexpr int kLines = 20000;
  std::string written;
  int setUps = 0;
  {
    // Caught until here, so that the test's own report is not.
    FdCapture out(STDOUT_FILENO);
    InitLog("./log/");
    std::atomic<bool> done{false};
    std::thread writer([&done] {
      for (int i = 0; i < kLines; ++i) TLOG("line", std::to_string(i));
      done = true;
    });
    while (!done) {
      InitLog("./log/");
      ++setUps;
    }
    writer.join();
    written = out.Read();
  }
  const std::string file = ReadFile("log/" + TodaysLogName());
  EXPECT_EQ(tandrel_test::LineCount(written), size_t{kLines});
  EXPECT_EQ(tandrel_test::LineCount(file), size_t{kLines})
      << "over " << setUps << " set-ups";
  EXPECT_TRUE(file == written);
}

// The old file's close fails (a filter makes the system refuse it, as a
// network file system may on a failed flush): the failure is logged, and the
// line reaches the new file as well as standard output.
TEST_F(LogInitTest, AFailedCloseOfTheOldFileIsLoggedIntoTheNewOne) {
  if (tandrel_test::UnderEmulation()) {
    GTEST_SKIP() << tandrel_test::kEmulatedSeccomp;
  }
  const std::string day = "log/" + TodaysLogName();
  std::optional<FdCapture> out(std::in_place, STDOUT_FILENO);
  const std::string report = tandrel_test::ReportFromChild([&day] {
    InitLog("./log/");
    const std::string path = std::filesystem::canonical(day).string();
    int oldFd = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == path) {
        oldFd = std::stoi(e.path().filename().string());
      }
    }
    if (oldFd < 0) return std::string("the day's file is not open");
    const std::string failed = tandrel_test::FailSystemCalls(
        {{.nr = __NR_close,
          .err = EIO,
          .when = tandrel_test::SyscallFailure::When::kArgEquals,
          .arg = 0,
          .value = static_cast<std::uint32_t>(oldFd)}});
    if (!failed.empty()) return failed;
    InitLog("./log/");
    return std::string("done");
  });
  const std::string written = out->Read();
  out.reset();
  ASSERT_EQ(report, "done");
  const std::string line =
      "\\[norvane-agent-daemon\\]logInit\\.cpp:[0-9]+: "
      "关闭旧日志文件句柄失败: close " +
      day + ": input/output error";
  EXPECT_THAT(withoutStamps(ReadFile(day)),
              ::testing::ElementsAre(::testing::MatchesRegex(line)));
  EXPECT_EQ(ReadFile(day), written);
}

// Each failure leaves the logger in its default state: lines go to standard
// error with date and time only, and nothing is created.
TEST_F(LogInitTest, FailuresAreLoggedAndLeaveTheLoggerAsItWas) {
  const std::string today = TodaysLogName();
  const struct {
    const char* name;
    void (*prepare)();
    std::vector<std::string> lines;
  } cases[] = {
      {"regular file named log",
       [] { WriteFile("log", "not a dir"); },
       {"open log/" + today + ": not a directory", "still default"}},
      {"dangling link named log",
       [] { ASSERT_EQ(::symlink("gone/away", "log"), 0); },
       {"mkdir ./log/: file exists",
        "创建日志目录失败，日志初始化中止: mkdir ./log/: file exists",
        "still default"}},
      {"link at the day's file name",
       [] {
         ASSERT_EQ(::mkdir("log", 0755), 0);
         WriteFile("elsewhere", "");
         ASSERT_EQ(
             ::symlink("../elsewhere", ("log/" + TodaysLogName()).c_str()), 0);
       },
       {"open log/" + today + ": too many levels of symbolic links",
        "still default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    c.prepare();
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    InitLog("./log/");
    TLOG("still default");
    EXPECT_EQ(tandrel_test::StderrMessages(err.Read()), c.lines);
    EXPECT_EQ(out.Read(), "");
    EXPECT_EQ(CurrentLogFile(), nullptr);
    if (::access("elsewhere", F_OK) == 0) {
      EXPECT_EQ(ReadFile("elsewhere"), "");
    }
  }
}

TEST_F(LogInitTest, FailedSetUpKeepsThePreviousFile) {
  FdCapture out(STDOUT_FILENO);
  InitLog("./log/");
  auto before = CurrentLogFile();
  // The next set-up cannot open its file: logging goes on in the old one.
  const std::string day = "log/" + TodaysLogName();
  ASSERT_EQ(::rename(day.c_str(), "kept.log"), 0);
  ASSERT_EQ(::symlink("../kept.log", day.c_str()), 0);
  InitLog("./log/");
  const int lineHere = __LINE__ + 1;
  TLOG("still here");
  EXPECT_EQ(CurrentLogFile(), before);
  auto lines = withoutStamps(ReadFile("kept.log"));
  ASSERT_EQ(lines.size(), 2u);
  // The failure is reported from inside the set-up, whose line is its own.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "\\[norvane-agent-daemon\\]logInit\\.cpp:[0-9]+: "
                            "open " +
                            day + ": too many levels of symbolic links"));
  EXPECT_EQ(lines[1], "[norvane-agent-daemon]logInit_test.cpp:" +
                          std::to_string(lineHere) + ": still here");
}

// The local date in the process's zone now, as the day's file names it.
std::string todayIn(const std::string& zone) {
  tandrel_test::ScopedZone in(zone);
  return TodaysLogName();
}

// Whatever the clock or the zone does between two set-ups, every line lands
// in the file named after the date its header shows: a line dated another
// day than the file in use goes into its own date's file (here the zone
// moves the date, as a clock stepped over midnight would), and into the file
// in use when its own cannot be opened. Standard output gets every line.
TEST_F(LogInitTest, EveryLineGoesIntoTheFileOfItsOwnDate) {
  // 26 hours apart: their dates always differ.
  const std::string west = "Etc/GMT+12", east = "Etc/GMT-14";
  FdCapture out(STDOUT_FILENO);
  std::optional<tandrel_test::ScopedZone> zone(std::in_place, west);
  InitLog("./log/");
  TLOG("west one");
  zone.emplace(east);
  TLOG("east");
  zone.emplace(west);
  TLOG("west two");
  // The east date's name taken by a directory: that file cannot be opened.
  ASSERT_EQ(::rename(("log/" + todayIn(east)).c_str(), "east.log"), 0);
  ASSERT_EQ(::mkdir(("log/" + todayIn(east)).c_str(), 0755), 0);
  zone.emplace(east);
  TLOG("east, its file unusable");
  zone.reset();

  auto messages = [](const std::string& text) {
    std::vector<std::string> found;
    for (const auto& e :
         tandrel_test::ParseLog(text, tandrel_test::kDaemonLog)) {
      found.push_back(e.message);
    }
    return found;
  };
  EXPECT_THAT(messages(ReadFile("log/" + todayIn(west))),
              ::testing::ElementsAre("west one", "west two",
                                     "east, its file unusable"));
  EXPECT_THAT(messages(ReadFile("east.log")), ::testing::ElementsAre("east"));
  EXPECT_THAT(messages(out.Read()),
              ::testing::ElementsAre("west one", "east", "west two",
                                     "east, its file unusable"));
  // Each line's header shows the date its file is named after.
  for (const auto& [file, name] :
       {std::pair{"log/" + todayIn(west), todayIn(west)},
        std::pair{std::string("east.log"), todayIn(east)}}) {
    for (const auto& e :
         tandrel_test::ParseLog(ReadFile(file), tandrel_test::kDaemonLog)) {
      if (e.message.starts_with("east, its")) continue;  // the one misfiled
      std::string date = e.date;
      std::replace(date.begin(), date.end(), '/', '-');
      EXPECT_EQ(date + ".log", name) << e.raw;
    }
  }
}

TEST_F(LogInitTest, IsExistCountsEveryFailureButMissingAsExisting) {
  WriteFile("file", "");
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  EXPECT_TRUE(isExist("."));
  EXPECT_TRUE(isExist("file"));
  EXPECT_TRUE(isExist("file/below"));  // not a directory
  EXPECT_FALSE(isExist("missing"));
  EXPECT_FALSE(isExist("dangling"));
}

TEST_F(LogInitTest, CreateDirSetsExactModeAndReportsFailures) {
  mode_t old = ::umask(077);
  EXPECT_FALSE(createDir("a/b/"));
  ::umask(old);
  EXPECT_EQ(modeOf("a/b"), 0755u);
  EXPECT_EQ(modeOf("a"), 0700u);  // parents keep the umask's mode

  WriteFile("file", "");
  FdCapture err(STDERR_FILENO);
  auto e = createDir("file/sub");
  ASSERT_TRUE(e);
  // The element that is not a directory is the one named.
  EXPECT_EQ(e->text, "mkdir file: not a directory");
  EXPECT_EQ(tandrel_test::StderrMessages(err.Read()),
            std::vector<std::string>{"mkdir file: not a directory"});
}

// An existing directory whose mode cannot be changed: the failure is logged
// and is no error.
TEST_F(LogInitTest, CreateDirChmodFailureIsLoggedOnly) {
  FdCapture err(STDERR_FILENO);
  EXPECT_FALSE(createDir("/proc/self/"));
  EXPECT_EQ(
      tandrel_test::StderrMessages(err.Read()),
      std::vector<std::string>{
          "设置目录权限失败: chmod /proc/self/: operation not permitted"});
}

TEST_F(LogInitTest, DaysFileIsCloseOnExec) {
  FdCapture out(STDOUT_FILENO);
  InitLog("./log/");
  const std::string want =
      std::filesystem::canonical("log/" + TodaysLogName()).string();
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target != want) continue;
    found = true;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_TRUE(found);
}

}  // namespace
