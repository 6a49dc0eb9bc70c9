// The working directory's lock: one holder at a time, released with its
// descriptor. (That no child inherits it is shown end to end.)

#include "platform/dirLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/files.h"
#include "support/tempDir.h"

namespace platform {
namespace {

using tandrel_test::MakeDir;
using tandrel_test::TempDir;

TEST(DirLockTest, OneHolderAtATime) {
  TempDir dir;
  MakeDir("other");
  Result<Fd> first = LockDirectory(".");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC);

  // Another open of the same directory, by another path, is refused at once.
  for (const std::string& path : {std::string("."), dir.path()}) {
    Result<Fd> second = LockDirectory(path);
    ASSERT_FALSE(second) << path;
    EXPECT_EQ(second.error().text,
              "flock " + path + ": resource temporarily unavailable");
    EXPECT_EQ(second.error().errnum, EWOULDBLOCK);
  }
  // Another directory is another lock.
  Result<Fd> other = LockDirectory("other");
  EXPECT_TRUE(other) << other.error().text;

  // Closing the holder's descriptor lets the next one in.
  first->Reset();
  Result<Fd> third = LockDirectory(".");
  EXPECT_TRUE(third) << third.error().text;
}

TEST(DirLockTest, WhatCannotBeOpened) {
  TempDir dir;
  tandrel_test::WriteFile("file", "");
  const struct {
    const char* path;
    const char* err;
  } cases[] = {
      {"missing", "open missing: no such file or directory"},
      {"file", "open file: not a directory"},
  };
  for (const auto& c : cases) {
    Result<Fd> lock = LockDirectory(c.path);
    ASSERT_FALSE(lock) << c.path;
    EXPECT_EQ(lock.error().text, c.err);
  }
}

}  // namespace
}  // namespace platform
