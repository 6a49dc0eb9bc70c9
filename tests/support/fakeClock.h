#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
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
/// The wall clock and the elapsed clock move together with Advance (time
/// passing) and Suspend (a host asleep and resumed: the wall clock is then
/// reported changed, as the kernel does at a resume), and the wall clock alone
/// with JumpWall (set back or forth). Threads blocked in an alarm's Wait are
/// woken when a deadline has passed or the wall clock was changed, and each of
/// these calls returns only once each woken thread waits again: by then the
/// scheduler has started every run due at the new time. Local time follows
/// the process's TZ, which SetZone changes for the whole process (and the
/// destructor restores), so set it before any other thread reads local time.
class FakeClock : public platform::Clock {
 public:
  /// A clock whose wall time is `wall`; elapsed time starts at an arbitrary
  /// point unrelated to it.
  explicit FakeClock(WallTime wall);
  ~FakeClock() override;

  WallTime WallNow() const override;
  ElapsedTime ElapsedNow() const override;
  std::unique_ptr<platform::Alarm> NewAlarm() override;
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
  /// elapsed clock. Every alarm hears of it (at once if it waits, else at its
  /// next wait); returns once the woken ones wait again.
  void JumpWall(std::chrono::nanoseconds d);
  /// The host asleep for `d` and resumed: both clocks move by `d`, and every
  /// alarm hears of a change of the wall clock, as at a jump.
  void Suspend(std::chrono::nanoseconds d);
  /// Makes `tz` (a TZ value such as "America/Havana") the process's zone.
  void SetZone(const std::string& tz);

  /// Blocks until at least `n` threads wait in an alarm; records a test
  /// failure after a minute.
  void WaitForWaiters(int n = 1);
  /// How many times a thread has woken from a wait in an alarm.
  std::uint64_t Wakeups() const;

 private:
  class FakeAlarm;

  // Moves the clocks, and wakes the waiters that are due (all of them when
  // `changed`), then waits until each woken one waits again.
  void move(std::chrono::nanoseconds wall, std::chrono::nanoseconds elapsed,
            bool changed);

  mutable std::mutex mu_;
  std::condition_variable waitersChanged_;
  WallTime wall_;                 // guarded by mu_
  ElapsedTime elapsed_;           // guarded by mu_
  std::list<FakeAlarm*> alarms_;  // guarded by mu_
  std::uint64_t waitsBegun_ = 0;  // guarded by mu_
  std::uint64_t wakeups_ = 0;     // guarded by mu_
  // The zone SetZone set last; going, it puts back the one before.
  std::optional<ScopedZone> zone_;
};

}  // namespace tandrel_test
