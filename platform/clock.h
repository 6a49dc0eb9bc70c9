#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

namespace platform {

/// Time since the host booted, time spent suspended included (Linux's
/// CLOCK_BOOTTIME), as a std::chrono clock. Nobody can set it: unlike the
/// wall clock it never jumps, and unlike CLOCK_MONOTONIC it does not stand
/// still while the host sleeps, so a wait measured on it is as long as the
/// host lived through, asleep or awake.
struct ElapsedClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ElapsedClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

/// What one waiting thread sleeps on: a deadline on the elapsed clock, a
/// deadline on the wall clock, any change of the wall clock, and a ring from
/// another thread. Made by Clock::NewAlarm; used by one thread at a time.
class Alarm {
 public:
  /// Why Wait returned, as far as the alarm can tell.
  enum class Wake {
    /// A deadline came, Ring was called, or nothing in particular (a
    /// spurious return): the caller re-checks its own conditions.
    kOther,
    /// The wall clock was set (stepped) or the host resumed from a suspend
    /// since the previous Wait returned, or the alarm cannot tell whether it
    /// was: whatever was reckoned from the wall clock is to be reckoned anew.
    kWallClockChanged,
  };

  virtual ~Alarm() = default;

  /// Blocks the calling thread, which holds `lock`, until the elapsed clock
  /// reaches `elapsedDeadline`, the wall clock reaches `wallDeadline`, the
  /// wall clock is set or the host resumes, or Ring is called; `lock` is
  /// released while blocked and held again on return. A deadline at its
  /// time_point's max() is none. Returns at once when a Ring came since the
  /// previous Wait returned, or when a deadline has passed already. May also
  /// return for no reason, so the caller re-checks the clocks and its own
  /// conditions after every return.
  virtual Wake Wait(std::unique_lock<std::mutex>& lock,
                    ElapsedClock::time_point elapsedDeadline,
                    std::chrono::system_clock::time_point wallDeadline) = 0;

  /// Ends the current Wait, or makes the next one return at once. Call with
  /// the mutex of the waiting thread's `lock` held (as for notifying a
  /// condition variable), from any thread.
  virtual void Ring() = 0;
};

/// The time sources of the process behind one interface, so that the job
/// scheduler can be driven by hand in tests.
///
/// Two clocks are kept apart: the wall clock (system_clock), which an operator
/// or NTP can set back and forth and which gives dates and the time of day,
/// and the elapsed clock (ElapsedClock), which measures how long the process
/// has waited, suspended time included. All members are safe to call from any
/// thread.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using ElapsedTime = ElapsedClock::time_point;

  virtual ~Clock() = default;

  /// The current wall-clock time.
  virtual WallTime WallNow() const = 0;
  /// The current elapsed time; only differences between two readings mean
  /// anything.
  virtual ElapsedTime ElapsedNow() const = 0;

  /// A new alarm for one waiting thread. Never fails: where the system
  /// cannot tell of a change of the wall clock, the alarm's waits report one
  /// (Wake::kWallClockChanged) at every return.
  virtual std::unique_ptr<Alarm> NewAlarm() = 0;

  /// The broken-down local time of `t`, with tm_gmtoff set, in the zone this
  /// clock works in.
  virtual std::tm LocalTime(std::time_t t) const = 0;
};

/// The system's clocks and local time zone (see platform/localTime.h). The
/// object is never destroyed, so threads may use it while the process exits.
/// Its alarms sleep in poll(2) on close-on-exec descriptors: an eventfd for
/// Ring, a CLOCK_BOOTTIME timerfd for the elapsed deadline and a
/// CLOCK_REALTIME timerfd armed with TFD_TIMER_CANCEL_ON_SET for the wall
/// deadline, whose read fails with ECANCELED once the wall clock is set or the
/// host resumes. Where those cannot be had (a sandbox that refuses them, no
/// descriptors left), an alarm waits on a condition variable instead, for
/// the nearer deadline as a span of time, and reports a change of the wall
/// clock at every return.
Clock& SystemClock();

}  // namespace platform
