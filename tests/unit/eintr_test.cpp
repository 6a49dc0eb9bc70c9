#include "platform/eintr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace platform {
namespace {

// A call that gives the results of `script` in turn, each with its errno.
TEST(RetryOnEintrTest, RetriesOnlyInterruptedCalls) {
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> script;  // result, errno
    int want;
    int wantErrno;  // as the last call left it
    size_t calls;
  } cases[] = {
      {"success at once", {{5, 0}}, 5, 0, 1},
      {"zero is no failure", {{0, EINTR}}, 0, EINTR, 1},
      {"interrupted twice, then success",
       {{-1, EINTR}, {-1, EINTR}, {7, 0}},
       7,
       0,
       3},
      {"another failure at once", {{-1, EAGAIN}, {3, 0}}, -1, EAGAIN, 1},
      {"interrupted, then another failure",
       {{-1, EINTR}, {-1, EBADF}},
       -1,
       EBADF,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    const int got = RetryOnEintr([&] {
      const auto [result, err] = c.script.at(calls++);
      errno = err;
      return result;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(errno, c.wantErrno);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace platform
