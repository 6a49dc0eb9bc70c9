#include "platform/outputBuffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/tempDir.h"

namespace platform {
namespace {

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// A pipe whose write end is fed `data` by a thread of its own and then
// closed, so that any amount can go through it.
class FedPipe {
 public:
  explicit FedPipe(std::string data) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    writer_ = std::thread([fd = fds[1], data = std::move(data)] {
      for (size_t at = 0; at < data.size();) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  ~FedPipe() {
    ::close(read_);  // unblocks a writer nobody read to the end
    writer_.join();
  }
  int fd() const { return read_; }

 private:
  int read_ = -1;
  std::thread writer_;
};

// Reads `fd` to its end into `buffer`; the value is every byte read, kept or
// dropped, or -1 when a read failed.
long long readToEnd(OutputBuffer& buffer, int fd) {
  long long total = 0;
  for (;;) {
    const ssize_t n = buffer.ReadFrom(fd);
    if (n == 0) return total;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    total += n;
  }
}

// How many of the `length` bytes' pages at `data` are resident.
size_t residentPages(const char* data, size_t length) {
  std::vector<unsigned char> present((length + kPage - 1) / kPage);
  EXPECT_EQ(::mincore(const_cast<char*>(data), length, present.data()), 0);
  size_t n = 0;
  for (unsigned char p : present) n += p & 1;
  return n;
}

// "0123456789" repeated to `n` bytes.
std::string digits(size_t n) {
  std::string s(n, '0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

TEST(OutputBuffer, KeepsTheFirstLimitBytesAndReadsEverything) {
  struct Case {
    size_t limit;
    size_t written;
  } cases[] = {
      {0, 0},
      {0, 10},
      {3, 0},
      {3, 10},
      {10, 10},
      {11, 10},
      {kPage, kPage + 1},
      {kPage + 1, kPage},
      {1 << 20, 5 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "limit " << c.limit << ", written " << c.written);
    const std::string data = digits(c.written);
    FedPipe pipe(data);
    OutputBuffer buffer(c.limit);
    EXPECT_EQ(readToEnd(buffer, pipe.fd()), static_cast<long long>(c.written));
    EXPECT_EQ(buffer.view(), data.substr(0, c.limit));
    EXPECT_EQ(buffer.size(), std::min(c.limit, c.written));
  }
}

TEST(OutputBuffer, TakesOnlyThePagesItsBytesLandIn) {
  const size_t limit = 256 * kPage;
  struct Case {
    size_t written;
    size_t pages;
  } cases[] = {
      {1, 1},       {kPage, 1},       {kPage + 1, 2},
      {limit, 256}, {8 * limit, 256},  // far past the limit: nothing more is
                                       // kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "written " << c.written);
    FedPipe pipe(digits(c.written));
    OutputBuffer buffer(limit);
    ASSERT_GT(readToEnd(buffer, pipe.fd()), 0);
    EXPECT_EQ(residentPages(buffer.view().data(), limit), c.pages);
  }
}

// A buffer made by InlineFirst keeps what fits in itself, and maps pages
// only for more, into which it copies what it held: the bytes come out the
// same, wherever the reads happened to split them.
TEST(OutputBuffer, InlineFirstKeepsShortOutputInItselfAndLongerInPages) {
  constexpr size_t kInline = OutputBuffer::kInlineBytes;
  const size_t limit = 256 * kPage;
  struct Case {
    size_t limit;
    size_t written;
    size_t pages;  // 0: nothing mapped, the bytes are in the object
  } cases[] = {
      {limit, 0, 0},
      {limit, 1, 0},
      {limit, kInline - 1, 0},
      {limit, kInline, 0},
      {limit, kInline + 1, 1},
      {limit, kPage + 1, 2},
      {limit, 8 * limit, 256},
      {kInline / 2, 10 * kInline, 0},  // a limit below what fits in itself
      {kInline + 3, 2 * kInline, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "limit " << c.limit << ", written " << c.written);
    const std::string data = digits(c.written);
    FedPipe pipe(data);
    OutputBuffer buffer = OutputBuffer::InlineFirst(c.limit);
    EXPECT_EQ(readToEnd(buffer, pipe.fd()), static_cast<long long>(c.written));
    EXPECT_EQ(buffer.view(), data.substr(0, c.limit));
    const auto* at = reinterpret_cast<const char*>(buffer.view().data());
    const auto* object = reinterpret_cast<const char*>(&buffer);
    const bool inObject = at >= object && at < object + sizeof buffer;
    if (c.pages == 0) {
      EXPECT_TRUE(inObject);
    } else {
      ASSERT_FALSE(inObject);
      EXPECT_EQ(residentPages(at, c.limit), c.pages);
    }
  }
}

TEST(OutputBuffer, DropsFromADescriptorThatCannotBeSpliced) {
  // A regular file: splicing needs a pipe on one side, and /dev/null is none.
  tandrel_test::TempDir dir;
  tandrel_test::WriteFile("data", digits(10000));
  const int fd = ::open("data", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OutputBuffer buffer(4);
  EXPECT_EQ(readToEnd(buffer, fd), 10000);
  EXPECT_EQ(buffer.view(), "0123");
  ::close(fd);
}

TEST(OutputBuffer, ReportsAFailedRead) {
  for (size_t limit : {size_t{0}, size_t{16}}) {
    SCOPED_TRACE(limit);
    OutputBuffer buffer(limit);
    errno = 0;
    EXPECT_EQ(buffer.ReadFrom(-1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(buffer.view(), "");
  }
}

TEST(OutputBuffer, MovingHandsTheBytesOver) {
  // Bytes in pages, and bytes held in the object itself.
  for (bool inlineFirst : {false, true}) {
    SCOPED_TRACE(inlineFirst ? "inline first" : "pages");
    FedPipe pipe("kept bytes");
    OutputBuffer first =
        inlineFirst ? OutputBuffer::InlineFirst(64) : OutputBuffer(64);
    ASSERT_EQ(readToEnd(first, pipe.fd()), 10);

    OutputBuffer second(std::move(first));
    EXPECT_EQ(second.view(), "kept bytes");
    EXPECT_EQ(first.view(), "");  // NOLINT(bugprone-use-after-move)

    OutputBuffer third(8);
    third = std::move(second);
    EXPECT_EQ(third.view(), "kept bytes");
    EXPECT_EQ(second.view(), "");  // NOLINT(bugprone-use-after-move)
  }
}

}  // namespace
}  // namespace platform
