#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace platform {

/// The time sources of the process behind one interface, so that the job
/// scheduler can be driven by hand in tests.
///
/// Two clocks are kept apart: the wall clock (system_clock), which an operator
/// or NTP can set back and forth and which decides whether a run is due, and
/// the monotonic clock (steady_clock), which only measures how long to wait.
/// All members are safe to call from any thread.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  /// The current wall-clock time.
  virtual WallTime WallNow() const = 0;
  /// The current monotonic time; only differences between two readings mean
  /// anything.
  virtual MonoTime MonotonicNow() const = 0;

  /// Blocks the calling thread, which holds `lock`, on `cv` until the
  /// monotonic clock reaches `deadline` or `cv` is notified; `lock` is
  /// released while blocked and held again on return. MonoTime::max() waits
  /// for a notification only. The return may also be spurious, so the caller
  /// re-checks the time and its own conditions after every return. Whoever
  /// notifies `cv` does so while holding the mutex of `lock`.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock,
                         std::condition_variable& cv, MonoTime deadline) = 0;

  /// The broken-down local time of `t`, with tm_gmtoff set, in the zone this
  /// clock works in.
  virtual std::tm LocalTime(std::time_t t) const = 0;
};

/// The system's clocks and local time zone (see platform/localTime.h). The
/// object is never destroyed, so threads may use it while the process exits.
Clock& SystemClock();

}  // namespace platform
