/*
 * Retries on the calling thread, timed by a clock that wall-clock steps don't move.
 */
#include "support/waitFor.h"

#include <thread>

namespace tandrel_test {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One last try: the condition may have come true since the loop's test.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace tandrel_test
