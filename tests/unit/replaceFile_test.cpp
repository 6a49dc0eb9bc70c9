#include "platform/replaceFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/tempDir.h"

namespace {

using platform::ReplaceFile;
using tandrel_test::DirectoryNames;
using tandrel_test::MakeDir;
using tandrel_test::ReadFile;
using tandrel_test::TempDir;
using tandrel_test::WriteFile;

mode_t statMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The file gets the text and the mode asked for whatever the umask, replaces
// what was there, and nothing else is left in the directory; a relative
// name without a directory is taken from the working directory.
TEST(ReplaceFileTest, ReplacesTheFileWholeWithTheModeAskedFor) {
  TempDir dir;
  MakeDir("metrics");
  WriteFile("metrics/tandrel.prom", "old text, longer than the new one\n");
  const mode_t oldMask = ::umask(077);
  EXPECT_FALSE(ReplaceFile("metrics/tandrel.prom", "new\n", 0644));
  EXPECT_FALSE(ReplaceFile("here.prom", "", 0640));
  ::umask(oldMask);
  EXPECT_EQ(ReadFile("metrics/tandrel.prom"), "new\n");
  EXPECT_EQ(statMode("metrics/tandrel.prom"), 0644u);
  EXPECT_EQ(DirectoryNames("metrics"),
            std::vector<std::string>{"tandrel.prom"});
  EXPECT_EQ(ReadFile("here.prom"), "");
  EXPECT_EQ(statMode("here.prom"), 0640u);
}

// A failure says where, leaves the target as it was and leaves no new file
// behind.
TEST(ReplaceFileTest, AFailureLeavesTheTargetAndNoNewFile) {
  TempDir dir;
  MakeDir("metrics");
  MakeDir("metrics/busy.prom");  // rename(2) cannot put a file over it
  struct Case {
    std::string path;
    std::string wantPrefix;
  } cases[] = {
      {"missing/tandrel.prom", "open missing/.tandrel.prom."},
      {"metrics/busy.prom", "rename metrics/.busy.prom."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<platform::Error> err =
        ReplaceFile(c.path, "text\n", 0644);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text.substr(0, c.wantPrefix.size()), c.wantPrefix);
    EXPECT_EQ(DirectoryNames("metrics"), std::vector<std::string>{"busy.prom"});
  }
}

// A reader that opens the file while it is being replaced over and over
// reads one whole version every time, never an empty or a cut one.
TEST(ReplaceFileTest, AReaderNeverSeesAPartOfAFile) {
  TempDir dir;
  const std::string a(64 * 1024, 'a');
  const std::string b(96 * 1024, 'b');
  ASSERT_FALSE(ReplaceFile("m.prom", a, 0644));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      EXPECT_FALSE(ReplaceFile("m.prom", i % 2 == 0 ? b : a, 0644));
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    const std::string seen = ReadFile("m.prom");
    ASSERT_TRUE(seen == a || seen == b) << "read " << seen.size() << " bytes";
    ++reads;
  }
  writer.join();
}

}  // namespace

namespace {

// Text given in parts, more of them than one writev takes (64), empty ones
// and a large one among them: the file holds them one after the other.
TEST(ReplaceFileTest, WritesThePartsInOrder) {
  TempDir dir;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    texts.push_back(i % 7 == 0 ? "" : "part " + std::to_string(i) + "\n");
  }
  texts[100] = std::string(1 << 20, 'x');
  std::vector<std::string_view> parts(texts.begin(), texts.end());
  std::string whole;
  for (const std::string& t : texts) whole += t;

  ASSERT_EQ(ReplaceFile("out", parts, 0644), std::nullopt);
  EXPECT_EQ(ReadFile("out"), whole);
  EXPECT_EQ(DirectoryNames("."), std::vector<std::string>{"out"});
}

}  // namespace
