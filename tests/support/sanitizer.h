#pragma once

// Which sanitizer this program was built with, for the few cases that
// cannot run under one and say so themselves. GCC names the sanitizer in a
// macro of its own; clang answers __has_feature.

#if defined(__has_feature)
#define TANDREL_TEST_HAS_FEATURE(name) __has_feature(name)
#else
#define TANDREL_TEST_HAS_FEATURE(name) 0
#endif

namespace tandrel_test {

#if defined(__SANITIZE_THREAD__) || TANDREL_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || TANDREL_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace tandrel_test
