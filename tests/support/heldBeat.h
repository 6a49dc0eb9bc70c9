#pragma once

// A heartbeat for a platform::Scheduler that holds the scheduler's loop
// inside the beat until the test lets it go, so that a test can act while
// the loop is busy rather than asleep.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace tandrel_test {

/// Each beat it makes blocks until Open, then asks for `gap`. Thread-safe.
class HeldBeat {
 public:
  explicit HeldBeat(platform::Clock::ElapsedTime::duration gap) : gap_(gap) {}

  /// The beat to give Scheduler::SetHeartbeat. It must not outlive this.
  std::function<platform::Clock::ElapsedTime::duration()> Beat();
  /// Waits up to a minute until a beat has begun; false if none has.
  bool WaitEntered();
  /// Lets every beat, begun or to come, return.
  void Open();

 private:
  const platform::Clock::ElapsedTime::duration gap_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
};

}  // namespace tandrel_test
