/*
 * Runs the path and directory helpers on real files and checks results and exact error texts.
 * JoinPath works on text alone; the FilesTest cases use relative names, which land in the
 * fixture's temporary directory because TempDir makes it the working directory.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/tempDir.h"

namespace platform {
namespace {

using tandrel_test::TempDir;
using tandrel_test::WriteFile;

// In "a/b/../c" the ".." takes "b" away, giving "a/c/x". A leading ".." has nothing to take away
// and stays, while at the root it vanishes. An empty directory adds no slash, so "x" does not
// become "/x".
TEST(CleanPathTest, Normalises) {
  const struct {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"./log/", "2026-12-15.log", "log/2026-12-15.log"},
      {"./log", "a.log", "log/a.log"},
      {"log//", "a.log", "log/a.log"},
      {"/var/log/", "a.log", "/var/log/a.log"},
      {"a/b/../c", "x", "a/c/x"},
      {"../log", "x", "../log/x"},
      {"/..", "x", "/x"},
      {".", ".", "."},
      {"", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
  }
}

class FilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FilesTest, MkdirAllMakesParentsAndAcceptsExisting) {
  // What comes back is an optional error, so false means success.
  ASSERT_FALSE(MkdirAll("a/b/c/", 0755));
  struct stat st {};
  ASSERT_EQ(::stat("a/b/c", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(MkdirAll("a/b", 0755));
}

TEST_F(FilesTest, MkdirAllErrors) {
  WriteFile("file", "x");
  auto err = MkdirAll("file", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "mkdir file: not a directory");

  // The error names "file", the parent that stopped the walk, not the whole path asked for.
  err = MkdirAll("file/sub/dir", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "mkdir file: not a directory");

  // A dangling symbolic link stands where the directory should be.
  ASSERT_EQ(::symlink("missing/target", "link"), 0);
  // The name is taken, yet following the link reaches no directory, so this cannot pass as an
  // existing one.
  err = MkdirAll("./link/", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "mkdir ./link/: file exists");
}

TEST_F(FilesTest, ReadDirSortedByBytesWithTypes) {
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  WriteFile("dir/b.log", "");
  WriteFile("dir/B.log", "");
  WriteFile("dir/a.log", "");
  ASSERT_EQ(::mkdir("dir/sub", 0755), 0);
  ASSERT_EQ(::symlink("sub", "dir/link-to-dir"), 0);
  WriteFile("dir/\xe6\x97\xa5.log", "");

  Result<std::vector<DirEntry>> entries = ReadDirSorted("dir");
  ASSERT_TRUE(entries) << entries.error().text;
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.isDir);
  // Order is by unsigned byte: "B" (0x42) precedes "a" (0x61), and 0xE6 comes last, where a signed
  // comparison would put it first. The link counts as no directory although its target is one.
  std::vector<std::pair<std::string, bool>> want = {
      {"B.log", false},       {"a.log", false}, {"b.log", false},
      {"link-to-dir", false}, {"sub", true},    {"\xe6\x97\xa5.log", false},
  };
  EXPECT_EQ(got, want);
}

TEST_F(FilesTest, ReadDirSortedErrors) {
  EXPECT_EQ(ReadDirSorted("./nothing/").error().text,
            "open ./nothing/: no such file or directory");
  WriteFile("plain", "");
  EXPECT_EQ(ReadDirSorted("plain").error().text, "open plain: not a directory");
}

TEST_F(FilesTest, RemoveTakesTheNameNotTheTarget) {
  WriteFile("target", "keep");
  ASSERT_EQ(::symlink("target", "link.log"), 0);
  EXPECT_FALSE(Remove("link.log"));
  struct stat st {};
  // lstat looks at the link itself, so its failure proves the name is gone; stat would follow it.
  EXPECT_NE(::lstat("link.log", &st), 0);
  EXPECT_EQ(::stat("target", &st), 0);

  ASSERT_EQ(::mkdir("empty", 0755), 0);
  EXPECT_FALSE(Remove("empty"));
  EXPECT_NE(::lstat("empty", &st), 0);

  ASSERT_EQ(::mkdir("full", 0755), 0);
  WriteFile("full/x", "");
  // If Remove wrongly succeeded, value_or supplies a default Error, and the comparison fails
  // without reading an empty optional.
  EXPECT_EQ(Remove("full").value_or(Error{}).text,
            "remove full: directory not empty");
  EXPECT_EQ(Remove("gone").value_or(Error{}).text,
            "remove gone: no such file or directory");
}

TEST_F(FilesTest, StatAndLstat) {
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  // Stat follows the link and fails on its missing target; Lstat below describes the link itself.
  EXPECT_EQ(Stat("dangling").error().errnum, ENOENT);
  EXPECT_EQ(Stat("dangling").error().text,
            "stat dangling: no such file or directory");
  const Result<struct stat> link = Lstat("dangling");
  ASSERT_TRUE(link) << link.error().text;
  EXPECT_TRUE(S_ISLNK(link->st_mode));
}

}  // namespace
}  // namespace platform
