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

#include "support/childReport.h"
#include "support/sanitizer.h"

namespace {

constexpr bool kSanitizerAllocator =
    tandrel_test::kAddressSanitizer || tandrel_test::kThreadSanitizer;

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
  const std::string report = tandrel_test::ReportFromChild([] {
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
  const std::string report = tandrel_test::ReportFromChild([] {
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
