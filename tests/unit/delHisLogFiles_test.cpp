// DelHisLogFiles on a temporary working directory whose entries get their
// modification times set by utimensat. The process logger writes into a
// memory file so that the tests can compare whole lines after the stamp.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "TandrelApplication.h"
#include "common/logInit.h"
#include "platform/logger.h"
#include "support/files.h"
#include "support/logCapture.h"
#include "support/logLines.h"
#include "support/messages.h"
#include "support/scopedEnv.h"
#include "support/tempDir.h"

namespace {

using tandrel_test::TempDir;
using tandrel_test::WriteFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr long long kDay = 86400;
constexpr long long kRetention = 30 * kDay;

long long wallSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// Sets the modification time of `path` itself (a link is not followed).
void setMtime(const std::string& path, long long sec, long nsec = 0) {
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << errno;
}

enum class Kind { kFile, kDir, kLink };

// One entry to create under the log directory, `age` seconds old.
struct Entry {
  std::string name;
  Kind kind;
  long long age;
  std::string linkTarget = "";
};

void makeEntry(const std::string& dir, const Entry& e, long long now) {
  const std::string path = dir + "/" + e.name;
  switch (e.kind) {
    case Kind::kFile:
      WriteFile(path, "x\n");
      break;
    case Kind::kDir:
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
      break;
    case Kind::kLink:
      ASSERT_EQ(::symlink(e.linkTarget.c_str(), path.c_str()), 0) << path;
      break;
  }
  setMtime(path, now - e.age);
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A log output that writes into a descriptor and, after each line, lets a
// test act between two steps of the cleanup.
class HookedOutput : public platform::LogOutput {
 public:
  HookedOutput(int fd, std::function<void(std::string_view)> hook)
      : fd_(fd), hook_(std::move(hook)) {}
  void WriteParts(std::span<const std::string_view> parts) override {
    std::string line;
    for (std::string_view part : parts) line += part;
    ASSERT_EQ(::write(fd_, line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    if (hook_) hook_(line);
  }

 private:
  const int fd_;
  const std::function<void(std::string_view)> hook_;
};

// Each case runs in a fresh working directory holding "log/", with the
// process logger in its default form writing into a memory file, and
// leaves the logger as it found it.
class DelHisLogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Others may enter, for the cases that run without root's rights.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir("log", 0755), 0);
    CaptureLog();
  }

  // Starts a new capture; `hook` runs after each line is written.
  void CaptureLog(std::function<void(std::string_view)> hook = nullptr) {
    log_.reset();
    if (hook) {
      log_.emplace([&](int fd) {
        return std::make_shared<HookedOutput>(fd, std::move(hook));
      });
    } else {
      log_.emplace();
    }
  }

  // The messages logged since CaptureLog, each line checked for its
  // "YYYY/MM/DD HH:MM:SS " stamp and given without it.
  std::vector<std::string> Messages() const { return log_->Messages(); }

  TempDir dir_;
  std::optional<tandrel_test::LogCapture> log_;
};

// Runs `fn` in a child process that, when the tests run as root, has given
// up root's right to ignore permissions.
void runUnprivileged(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 ||
                             ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(3);
    }
    fn();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) ASSERT_EQ(errno, EINTR);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::string deleted(const std::string& name) {
  return tandrel_test::msg::kLogDeleted + name;
}

// Every kind of entry at once, named so that creation order, locale order
// and byte order all differ. The two boundary files sit exactly at and one
// second past 30 days.
TEST_F(DelHisLogFilesTest, DeletesOnlyDueLogFilesInByteOrder) {
  struct Case {
    Entry entry;
    bool due;
  };
  const long long old = 40 * kDay;
  const std::vector<Case> cases = {
      {{"日志.log", Kind::kFile, old}, true},
      {{"young.log", Kind::kFile, 3600}, false},
      {{"exact.log", Kind::kFile, kRetention}, false},
      {{"boundary.log", Kind::kFile, kRetention + 1}, true},
      // The date in a name means nothing; only the time counts.
      {{"2999-01-01.log", Kind::kFile, old}, true},
      {{"2000-01-01.log", Kind::kFile, 0}, false},
      {{"alpha.log", Kind::kFile, old}, true},
      {{"Zeta.log", Kind::kFile, old}, true},
      {{".log", Kind::kFile, old}, true},
      {{"old.txt", Kind::kFile, old}, false},
      {{"old.log.1", Kind::kFile, old}, false},
      {{"old.LOG", Kind::kFile, old}, false},
      {{"log", Kind::kFile, old}, false},
      {{"olddir", Kind::kDir, old}, false},
      {{"dir.log", Kind::kDir, old}, false},
      // Links go by their own time, and only the link goes.
      {{"target-young.log", Kind::kFile, 3600}, false},
      {{"link-old.log", Kind::kLink, old, "target-young.log"}, true},
      {{"target-old.bin", Kind::kFile, old}, false},
      {{"link-young.log", Kind::kLink, 3600, "target-old.bin"}, false},
      {{"link-dir.log", Kind::kLink, old, "olddir"}, true},
      {{"link-dangling.log", Kind::kLink, old, "nowhere"}, true},
  };
  const std::vector<std::string> expectedLines = {
      deleted(".log"),         deleted("2999-01-01.log"),
      deleted("Zeta.log"),     deleted("alpha.log"),
      deleted("boundary.log"), deleted("link-dangling.log"),
      deleted("link-dir.log"), deleted("link-old.log"),
      deleted("日志.log"),
  };

  // The ages hold exactly only if the cleanup reads the same second as the
  // set-up did; a run that straddles a second is done again.
  bool sameSecond = false;
  for (int attempt = 0; attempt < 10 && !sameSecond; ++attempt) {
    std::filesystem::remove_all("log");
    ASSERT_EQ(::mkdir("log", 0755), 0);
    CaptureLog();
    const long long before = wallSeconds();
    // The times set have no fraction of a second, and the cleanup's time
    // almost surely has one: counted, it would make "exact.log" due.
    for (const Case& c : cases) makeEntry("log", c.entry, before);
    // Something old below a sub-directory: never entered.
    makeEntry("log/olddir", {"inner.log", Kind::kFile, old}, before);
    setMtime("log/olddir", before - old);
    DelHisLogFiles("./log/", "30");
    sameSecond = wallSeconds() == before;
  }
  ASSERT_TRUE(sameSecond) << "every attempt straddled a second";

  EXPECT_THAT(Messages(), ElementsAreArray(expectedLines));
  for (const Case& c : cases) {
    EXPECT_EQ(present("log/" + c.entry.name), !c.due) << c.entry.name;
  }
  EXPECT_TRUE(present("log/olddir/inner.log"));
}

// The retention text: empty means 30, an optional sign, decimal digits, and
// the range of a 32-bit number. Ages sit an hour away from every limit.
TEST_F(DelHisLogFilesTest, RetentionText) {
  const std::vector<Entry> entries = {
      {"future.log", Kind::kFile, -(kDay + 3600)},
      {"old.log", Kind::kFile, 40 * kDay},
      {"twodays.log", Kind::kFile, 2 * kDay + 3600},
      {"young.log", Kind::kFile, 3600},
  };
  struct Case {
    std::string logDays;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> all = {
      deleted("future.log"), deleted("old.log"), deleted("twodays.log"),
      deleted("young.log")};
  const std::vector<std::string> pastOnly(all.begin() + 1, all.end());
  auto syntax = [](const std::string& text) {
    return std::vector<std::string>{"invalid retention \"" + text +
                                    "\": invalid syntax"};
  };
  auto range = [](const std::string& text) {
    return std::vector<std::string>{"invalid retention \"" + text +
                                    "\": value out of range"};
  };
  const std::vector<Case> cases = {
      {"", {deleted("old.log")}},
      {"30", {deleted("old.log")}},
      {"+30", {deleted("old.log")}},
      {"030", {deleted("old.log")}},
      {"1", {deleted("old.log"), deleted("twodays.log")}},
      {"0", pastOnly},
      {"-0", pastOnly},
      {"-1", pastOnly},
      {"-2", all},
      {"2147483647", {}},
      {"-2147483648", all},
      {"2147483648", range("2147483648")},
      {"-2147483649", range("-2147483649")},
      {"99999999999999999999999", range("99999999999999999999999")},
      {"abc", syntax("abc")},
      {"3O", syntax("3O")},
      {" 30", syntax(" 30")},
      {"30 ", syntax("30 ")},
      {"+", syntax("+")},
      {"-", syntax("-")},
      {"+-1", syntax("+-1")},
      {"1.5", syntax("1.5")},
      {"0x1e", syntax("0x1e")},
      {"1e3", syntax("1e3")},
      {"99999999999999999999x", syntax("99999999999999999999x")},
      {"３０", syntax("３０")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("logDays \"" + c.logDays + "\"");
    std::filesystem::remove_all("log");
    ASSERT_EQ(::mkdir("log", 0755), 0);
    const long long now = wallSeconds();
    for (const Entry& e : entries) makeEntry("log", e, now);
    CaptureLog();
    DelHisLogFiles("log", c.logDays);
    EXPECT_THAT(Messages(), ElementsAreArray(c.lines));
    for (const Entry& e : entries) {
      const bool gone = std::find(c.lines.begin(), c.lines.end(),
                                  deleted(e.name)) != c.lines.end();
      EXPECT_EQ(present("log/" + e.name), !gone) << e.name;
    }
  }
}

// The log line for an entry is written before the next entry is looked up,
// so the logger is where a test can make a listed entry vanish.
TEST_F(DelHisLogFilesTest, EntryVanishingAfterListingIsSkipped) {
  const long long now = wallSeconds();
  for (const char* name : {"a.log", "b.log", "c.log"}) {
    makeEntry("log", {name, Kind::kFile, 40 * kDay}, now);
  }
  CaptureLog([](std::string_view line) {
    if (line.ends_with(deleted("a.log") + "\n")) ::unlink("log/b.log");
  });

  DelHisLogFiles("./log/", "30");

  EXPECT_THAT(Messages(),
              ElementsAre(deleted("a.log"),
                          "获取文件信息失败，跳过: b.log lstat ./log//b.log: "
                          "no such file or directory",
                          deleted("c.log")));
  EXPECT_FALSE(present("log/a.log"));
  EXPECT_FALSE(present("log/c.log"));
}

// The log directory itself: made when missing, and a cleanup that cannot
// make or list it stops there.
TEST_F(DelHisLogFilesTest, LogDirectoryMissingOrUnusable) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> setUp;
    std::vector<std::string> lines;
    bool isDirAfter;
  };
  const std::vector<Case> cases = {
      {"missing, made with its parents", "./new/deep/log/", [] {}, {}, true},
      {"a dangling link where it should be",
       "./linked/",
       [] { ASSERT_EQ(::symlink("nowhere/x", "linked"), 0); },
       {"mkdir ./linked/: file exists",
        "创建日志目录失败，清理历史日志中止: mkdir ./linked/: file exists"},
       false},
      {"a file where it should be",
       "./plain/",
       [] { WriteFile("plain", ""); },
       {"open ./plain/: not a directory"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    CaptureLog();
    DelHisLogFiles(c.path, "30");
    EXPECT_THAT(Messages(), ElementsAreArray(c.lines));
    struct stat st {};
    EXPECT_EQ(::stat(c.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode),
              c.isDirAfter);
  }
}

// What the permissions of the log directory allow. The cleanup runs in a
// child without root's rights; its lines reach the same memory file.
TEST_F(DelHisLogFilesTest, PermissionsOfLogDirectory) {
  struct Case {
    const char* name;
    mode_t mode;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"unlistable", 0000, {"open ./log/: permission denied"}},
      // Listed, but no entry can be looked up. The sub-directory is skipped
      // before any lookup.
      {"listable but not searchable",
       0444,
       {"获取文件信息失败，跳过: old.log lstat ./log//old.log: permission "
        "denied"}},
      {"not writable",
       0555,
       {deleted("old.log"),
        "删除历史日志文件失败: log/old.log remove log/old.log: permission "
        "denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("log");
    ASSERT_EQ(::mkdir("log", 0755), 0);
    const long long now = wallSeconds();
    makeEntry("log", {"old.log", Kind::kFile, 40 * kDay}, now);
    makeEntry("log", {"sub", Kind::kDir, 40 * kDay}, now);
    ASSERT_EQ(::chmod("log", c.mode), 0);
    CaptureLog();

    runUnprivileged([] { DelHisLogFiles("./log/", "30"); });

    ASSERT_EQ(::chmod("log", 0755), 0);
    EXPECT_THAT(Messages(), ElementsAreArray(c.lines));
    EXPECT_TRUE(present("log/old.log"));
    EXPECT_TRUE(present("log/sub"));
  }
}

// The files the process wrote since it started are kept whatever their
// modification times say, as after a clock stepped forward by weeks: the file
// in use, and one it wrote until a moment ago (here the file of another
// zone's date, as the set-up moves from one date to the next). Another file
// as old by its time is deleted, and so is one of the process's own files
// once renamed (it is no longer the file it wrote).
TEST_F(DelHisLogFilesTest, FilesThisProcessWroteStayWhateverTheirTimes) {
  std::string earlier, inUse;
  {
    tandrel_test::ScopedZone west("Etc/GMT+12");
    earlier = tandrel_test::TodaysLogName();
    InitLog("./log/");
  }
  {
    tandrel_test::ScopedZone east("Etc/GMT-14");
    inUse = tandrel_test::TodaysLogName();
    InitLog("./log/");
  }
  ASSERT_NE(earlier, inUse);
  InitLog("./log/");  // in the process's zone: whichever date that shows
  const std::string current = tandrel_test::TodaysLogName();
  CaptureLog();
  WriteFile("log/other.log", "");
  WriteFile("log/renamed-own.log", "");
  const long long longAgo = wallSeconds() - 45 * kDay;
  for (const std::string& name :
       {earlier, inUse, current, std::string("other.log")}) {
    setMtime("log/" + name, longAgo);
  }
  // Renamed, the file in use last is no longer one this process wrote.
  if (inUse != current) {
    ASSERT_EQ(::rename(("log/" + inUse).c_str(), "log/renamed-own.log"), 0);
    setMtime("log/renamed-own.log", longAgo);
  }

  DelHisLogFiles("./log/", "30");
  tandrel_test::CloseCurrentLogFile();

  EXPECT_TRUE(present("log/" + earlier));
  EXPECT_TRUE(present("log/" + current));
  EXPECT_FALSE(present("log/other.log"));
  if (inUse != current) {
    EXPECT_FALSE(present("log/renamed-own.log"));
    EXPECT_THAT(Messages(),
                ElementsAre(deleted("other.log"), deleted("renamed-own.log")));
  } else {
    EXPECT_THAT(Messages(), ElementsAre(deleted("other.log")));
  }
}

// The daily job: the day's file first, then the cleanup of "./log/" with 30
// days, whose lines therefore land in the day's file, which is never due. Its
// 30 days are pinned to the second: a file 30 days and one second old goes, one
// exactly 30 days old and one a second younger stay.
TEST_F(DelHisLogFilesTest, DailyJobSwitchesFileThenCleansUp) {
  const std::string today = tandrel_test::TodaysLogName();
  const std::vector<Entry> entries = {
      {"old.log", Kind::kFile, 40 * kDay},
      {"boundary.log", Kind::kFile, kRetention + 1},
      {"exact.log", Kind::kFile, kRetention},
      {"younger.log", Kind::kFile, kRetention - 1},
  };
  std::string out;
  // The ages hold exactly only if the job reads the same second as the set-up
  // did; a run that straddles a second is done again.
  bool sameSecond = false;
  for (int attempt = 0; attempt < 10 && !sameSecond; ++attempt) {
    std::filesystem::remove_all("log");
    ASSERT_EQ(::mkdir("log", 0755), 0);
    const long long before = wallSeconds();
    for (const Entry& e : entries) makeEntry("log", e, before);

    ::testing::internal::CaptureStdout();
    dailyLogMaintenance();
    out = ::testing::internal::GetCapturedStdout();
    tandrel_test::CloseCurrentLogFile();
    sameSecond = wallSeconds() == before;
  }
  ASSERT_TRUE(sameSecond) << "every attempt straddled a second";

  const auto logged = tandrel_test::ParseLog(out, tandrel_test::kDaemonLog);
  ASSERT_EQ(logged.size(), 2u) << out;
  for (const auto& entry : logged) {
    EXPECT_TRUE(entry.headed && entry.ended) << out;
    EXPECT_EQ(entry.file, "logInit.cpp");
  }
  EXPECT_EQ(logged[0].message, deleted("boundary.log"));
  EXPECT_EQ(logged[1].message, deleted("old.log"));
  EXPECT_EQ(tandrel_test::ReadFile("log/" + today), out);
  EXPECT_FALSE(present("log/old.log"));
  EXPECT_FALSE(present("log/boundary.log"));
  EXPECT_TRUE(present("log/exact.log"));
  EXPECT_TRUE(present("log/younger.log"));
}

}  // namespace
