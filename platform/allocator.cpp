#include "platform/allocator.h"

#include <malloc.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TANDREL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TANDREL_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace platform {

std::optional<Error> ConfigureAllocator() {
#ifdef TANDREL_SANITIZER_ALLOCATOR
  return std::nullopt;
#else
  // The allocator's default threshold; set explicitly, it stays where it is.
  constexpr int kMapThreshold = 128 * 1024;
  const struct {
    int param;
    int value;
    const char* name;
  } settings[] = {
      {M_ARENA_MAX, 1, "M_ARENA_MAX"},
      {M_MMAP_THRESHOLD, kMapThreshold, "M_MMAP_THRESHOLD"},
  };
  for (const auto& s : settings) {
    // mallopt returns 1 on success and 0 on failure, with no errno.
    if (::mallopt(s.param, s.value) != 1) {
      return Error{std::string("mallopt ") + s.name + " " +
                   std::to_string(s.value) + ": refused"};
    }
  }
  return std::nullopt;
#endif
}

}  // namespace platform
