#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "support/scopedEnv.h"

namespace tandrel_test {

/// The instant written as "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (UTC, up to nine
/// fraction digits). Aborts the test program on a malformed text.
platform::Clock::WallTime Utc(std::string_view text);
/// `t` in the form Utc reads, with the fraction only when it is not zero.
std::string Iso(platform::Clock::WallTime t);

/// A clock that moves only when told to, for driving a platform::Scheduler
/// without waiting for real time.
///
/// The wall clock and the monotonic clock move together with Advance, and the
/// wall clock alone with JumpWall. Threads blocked in WaitUntil are woken by
/// Advance when their monotonic deadline has passed, and Advance returns only
/// once each of them is asleep again: by then the scheduler has started every
/// run due at the new time. Local time follows the process's TZ, which
/// SetZone changes for the whole process (and the destructor restores), so
/// set it before any other thread reads local time.
class FakeClock : public platform::Clock {
 public:
  /// A clock whose wall time is `wall`; monotonic time starts at an arbitrary
  /// point unrelated to it.
  explicit FakeClock(WallTime wall);
  ~FakeClock() override;

  WallTime WallNow() const override;
  MonoTime MonotonicNow() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, MonoTime deadline) override;
  std::tm LocalTime(std::time_t t) const override;

  /// Moves both clocks forward by `d` in one step, as if the waiting threads
  /// had slept through it (a late wake-up when `d` passes a deadline by more).
  /// Wakes every waiter whose deadline has passed and returns once each one
  /// waits again; records a test failure if that takes longer than a minute.
  void Advance(std::chrono::nanoseconds d);
  /// Moves both clocks forward by `d`, stopping at every waiter deadline on
  /// the way, as if the waiting threads woke exactly on time. Calls
  /// `afterEachStep`, if given, after every step (to let the runs started
  /// there finish before the clock moves on).
  void AdvanceStepwise(std::chrono::nanoseconds d,
                       const std::function<void()>& afterEachStep = {});
  /// Sets the wall clock forward (d > 0) or back (d < 0) without moving the
  /// monotonic clock or waking anyone.
  void JumpWall(std::chrono::nanoseconds d);
  /// Makes `tz` (a TZ value such as "America/Havana") the process's zone.
  void SetZone(const std::string& tz);

  /// Blocks until at least `n` threads wait in WaitUntil; records a test
  /// failure after a minute.
  void WaitForWaiters(int n = 1);
  /// How many times a thread has woken from a wait in WaitUntil.
  std::uint64_t Wakeups() const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    MonoTime deadline;
    bool woken;
  };

  mutable std::mutex mu_;
  std::condition_variable waitersChanged_;
  WallTime wall_;                 // guarded by mu_
  MonoTime mono_;                 // guarded by mu_
  std::list<Waiter*> waiters_;    // guarded by mu_
  std::uint64_t waitsBegun_ = 0;  // guarded by mu_
  std::uint64_t wakeups_ = 0;     // guarded by mu_
  // The zone SetZone set last; going, it puts back the one before.
  std::optional<ScopedZone> zone_;
};

}  // namespace tandrel_test
