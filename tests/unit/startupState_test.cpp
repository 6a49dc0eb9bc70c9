#include "platform/startupState.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

// A closed standard descriptor is filled with /dev/null, so that the next
// file opened cannot take its number.
TEST(ReserveStandardDescriptorsTest, FillsClosedStandardDescriptors) {
  EXPECT_EXIT(
      {
        ::close(1);
        ReserveStandardDescriptors();
        char target[64] = {};
        ssize_t n = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
        int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        std::_Exit(n > 0 && std::string(target) == "/dev/null" && fd > 2 ? 0
                                                                         : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
