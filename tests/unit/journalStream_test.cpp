#include "platform/journalStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using platform::IsJournalStream;

// Only the descriptor's own device and inode, written as two decimal numbers
// joined by ":", name it; a value that does not parse names nothing.
TEST(JournalStreamTest, MatchesOnlyTheDescriptorsOwnDeviceAndInode) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool want;
  } cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"", false},
      {dev, false},
      {dev + ":", false},
      {":" + ino, false},
      {dev + ":" + ino + ":0", false},
      {" " + dev + ":" + ino, false},
      {dev + ":" + ino + "\n", false},
      {"-" + dev + ":" + ino, false},
      {dev + ":0x" + ino, false},
      {"99999999999999999999999:" + ino, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("JOURNAL_STREAM=" + c.value);
    EXPECT_EQ(IsJournalStream(fds[1], c.value), c.want);
  }
  // Another pipe is another inode.
  int other[2];
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  EXPECT_FALSE(IsJournalStream(other[1], dev + ":" + ino));
  ::close(other[0]);
  ::close(other[1]);
  ::close(fds[0]);
  ::close(fds[1]);
  // A descriptor that is not open names nothing.
  EXPECT_FALSE(IsJournalStream(fds[1], dev + ":" + ino));
}

}  // namespace
