#pragma once

// The test clock: clocks that a test moves for the programs it starts under
// the preload library tests/preload/testClock.cpp (the daemon, and through
// the environment every program the daemon starts).

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tandrel_clock {
struct Control;
}

namespace tandrel_test {

/// The clocks of the programs started with Environment(): a wall clock
/// (CLOCK_REALTIME and its coarse variant, time, gettimeofday), a monotonic
/// clock (CLOCK_MONOTONIC and its raw and coarse variants) and a boot clock
/// (CLOCK_BOOTTIME), each running at real speed from an offset that this
/// object keeps in a control file. Every change reaches every such program at
/// once and whole (a program never sees half of one), and wakes those that
/// wait in poll on a timer descriptor, whose timers then behave as the
/// kernel's on the moved clocks: a timer whose time the clock passed fires
/// at once, and a CLOCK_REALTIME timer armed with TFD_TIMER_ABSTIME |
/// TFD_TIMER_CANCEL_ON_SET is cancelled (read answers ECANCELED) by StepWall
/// and Suspend, as by a set of the clock or a resume. A wait already begun
/// on a condition variable or in clock_nanosleep keeps the real deadline it
/// began with.
///
/// This process's own clocks stay real. The members are safe to call from
/// any thread.
class TestClock {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  /// Makes the control file at `path`: the wall clock reads `wallStart` now,
  /// the monotonic and boot clocks read the real ones. `held` clocks stand
  /// still from now on and move only by StepWall, Suspend and Advance, so
  /// that whatever a program does, it does at a time the test chose (its log
  /// shows exactly when, and a timer fires only when the test moves the
  /// clock to it). Throws when the file cannot be made. The file stays when
  /// the object goes (a program may still run under it).
  TestClock(const std::string& path, WallTime wallStart, bool held = false);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  /// The entries that put a program under this clock, for its environment:
  /// LD_PRELOAD with the library (alone: a program with another preload
  /// needs both in one entry) and TANDREL_TEST_CLOCK with the control file.
  std::vector<std::string> Environment() const;

  /// The wall clock set forward (d > 0) or back by `d`, as settimeofday or
  /// a stepping NTP client does: cancels the timers that cancel on a set;
  /// the monotonic and boot clocks do not move.
  void StepWall(std::chrono::nanoseconds d);
  /// The host suspended for `d` and resumed: the wall and boot clocks move
  /// forward by `d`, the monotonic clock does not; as at a resume, the
  /// timers that cancel on a set are cancelled, and the wall and boot
  /// clocks' timers whose time passed meanwhile fire at once.
  void Suspend(std::chrono::nanoseconds d);
  /// Time passes `d` faster than real: all three clocks move forward by
  /// `d`, so every timer due within `d` fires now; nothing is cancelled.
  void Advance(std::chrono::nanoseconds d);

  /// What a program under this clock reads from `clock` now, in nanoseconds
  /// since the clock's start (for a clock that is not faked, the real one).
  std::int64_t NowNs(clockid_t clock) const;
  /// The wall clock as a program under this clock reads it now.
  WallTime WallNow() const;

 private:
  void change(std::int64_t wall, std::int64_t mono, std::int64_t boot,
              std::uint64_t sets);

  std::string path_;
  int fd_ = -1;
  tandrel_clock::Control* control_ = nullptr;
  std::mutex mu_;            // one change at a time
  std::uint64_t rings_ = 0;  // guarded by mu_
};

/// The LD_PRELOAD entry of the test clock's library. It names the directory
/// by the dynamic loader's $LIB, so that each program loads the copy built
/// for its architecture: in the arm64 build, the emulated daemon gets that
/// build's copy, and the host's programs it starts a copy built for the host.
std::string TestClockPreload();

/// Whether the test clock's library is built for this build's programs (and,
/// in a cross build, for the host's). The failure says which is missing.
::testing::AssertionResult TestClockBuilt();

}  // namespace tandrel_test
