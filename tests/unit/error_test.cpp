/*
 * Pins the exact texts that platform errors carry: the reason for an errno value, a failed call
 * with or without its path, and a signal's description. The results are compared with literals, so
 * a change of wording or letter case fails here.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace platform {
namespace {

// The last two rows show the fallback: 0 and 4242 give "errno " and the number.
TEST(ErrnoTextTest, LowerCaseReasons) {
  const struct {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EEXIST, "file exists"},
      {ENOSPC, "no space left on device"},
      {ELOOP, "too many levels of symbolic links"},
      {ENOTEMPTY, "directory not empty"},
      {EPERM, "operation not permitted"},
      {ENOEXEC, "exec format error"},
      {0, "errno 0"},
      {4242, "errno 4242"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoText(c.errnum), c.text) << c.errnum;
  }
}

// Neither the leading "./" nor the double slash is tidied, unlike in what JoinPath returns.
TEST(PathErrorTest, KeepsThePathAsPassed) {
  Error e = PathError("open", "./config/application.properties", ENOENT);
  EXPECT_EQ(e.text,
            "open ./config/application.properties: no such file or directory");
  EXPECT_EQ(e.errnum, ENOENT);
  EXPECT_EQ(PathError("lstat", "./log//a.log", ENOENT).text,
            "lstat ./log//a.log: no such file or directory");
}

TEST(CallErrorTest, NamesTheCallAndKeepsTheNumber) {
  Error e = CallError("pipe2", EMFILE);
  EXPECT_EQ(e.text, "pipe2: too many open files");
  EXPECT_EQ(e.errnum, EMFILE);
}

// SIGRTMIN + 1 gives an empty text, so callers must allow for a signal without a description.
TEST(SignalDescriptionTest, LowerCaseDescriptions) {
  const struct {
    int sig;
    const char* text;
  } cases[] = {
      {SIGINT, "interrupt"},
      {SIGKILL, "killed"},
      {SIGTERM, "terminated"},
      {SIGABRT, "aborted"},
      {SIGSEGV, "segmentation fault"},
      {SIGPIPE, "broken pipe"},
      {SIGRTMIN + 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignalDescription(c.sig), c.text) << c.sig;
  }
}

}  // namespace
}  // namespace platform
