// ConfigureAllocator changes the whole process's allocator, so every case runs
// in a child process of its own and reports what it saw through a pipe.

#include "platform/allocator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

// Runs `body` in a forked child and returns what it reported, or why it
// reported nothing.
std::string reportFromChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = body();
    ssize_t ignored = ::write(fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended abnormally: " + report;
  }
  return report;
}

// The number of arenas the allocator has made so far.
int arenaCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  std::fclose(f);
  int count = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr;
       ++p) {
    ++count;
  }
  std::free(text);
  return count;
}

// Blocks stored here escape, so the compiler keeps every malloc and free.
void* volatile kept;

TEST(ConfigureAllocator, ThreadsShareOneArena) {
  if (kSanitizerAllocator)
    GTEST_SKIP() << "the sanitizer's allocator stands in";
  const std::string report = reportFromChild([] {
    if (auto err = platform::ConfigureAllocator()) return err->text;
    const int before = arenaCount();
    // More threads than there are arenas, each holding a block while all of
    // them hold one: without the limit, some would need an arena of their own.
    const int n = before + 2;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::condition_variable cv;
    int holding = 0;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        void* block = std::malloc(64);
        kept = block;
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return holding == n; });
        std::free(block);
      });
    }
    for (std::thread& t : threads) t.join();
    return "arenas " + std::to_string(before) + " -> " +
           std::to_string(arenaCount());
  });
  ASSERT_EQ(report.rfind("arenas ", 0), 0u) << report;
  const std::string before = report.substr(7, report.find(' ', 7) - 7);
  EXPECT_EQ(report, "arenas " + before + " -> " + before);
}

// A block of 1 MiB is mapped for itself, and so is the next one after it is
// freed: the threshold does not rise to the freed block's size.
TEST(ConfigureAllocator, LargeBlocksAreMappedEveryTime) {
  if (kSanitizerAllocator)
    GTEST_SKIP() << "the sanitizer's allocator stands in";
  const std::string report = reportFromChild([] {
    if (auto err = platform::ConfigureAllocator()) return err->text;
    constexpr size_t kBlock = 1024 * 1024;
    std::string seen;
    for (int i = 0; i < 3; ++i) {
      kept = std::malloc(kBlock);
      const size_t mapped = ::mallinfo2().hblkhd;
      seen += mapped >= kBlock ? "mapped " : "heap ";
      std::free(kept);
      kept = nullptr;
    }
    return seen;
  });
  EXPECT_EQ(report, "mapped mapped mapped ");
}

}  // namespace
