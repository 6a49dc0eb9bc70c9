#pragma once

// The control file of the test clock: the offsets that the preload library
// (tests/preload/testClock.cpp) adds to a process's real clocks, written by
// the tests (tests/support/testClock.h) while the processes run.
//
// Every process under the library maps the file shared, read-only, and reads
// it under a sequence lock: the writer makes the sequence odd, changes the
// fields, and makes it even again; a reader that saw an odd sequence, or a
// different one after reading the fields, reads again. So no reader ever acts
// on half a change, and a reader never blocks the writer. After each change
// the writer also writes the doorbell with write(2), which inotify reports as
// IN_MODIFY (a store through a mapping does not), so that a process sleeping
// in poll on a faked timer wakes to look.
//
// The layout is fixed (64 bytes, little-endian, every field naturally
// aligned), the same on x86-64 and arm64, since an emulated arm64 daemon and
// the host's programs it starts read the same file.
//
// Only freestanding code here: the library includes it, and runs before the
// C library has set itself up.

#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

namespace tandrel_clock {

/// The environment variable that names the control file; children inherit
/// it, so their clocks agree with their parent's.
inline constexpr char kEnvironmentName[] = "TANDREL_TEST_CLOCK";

/// "TCLK" read as a little-endian number.
inline constexpr uint32_t kMagic = 0x4b4c4354;
inline constexpr uint32_t kVersion = 2;

/// The three faked clocks, as indexes into Control::offset.
enum ClockIndex : int {
  kWall = 0,  // CLOCK_REALTIME and CLOCK_REALTIME_COARSE, time, gettimeofday
  kMono = 1,  // CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_MONOTONIC_COARSE
  kBoot = 2,  // CLOCK_BOOTTIME
  kClockCount = 3,
};

/// Which faked clock `clock` reads, or -1 for a clock that is left real.
inline int IndexOf(clockid_t clock) {
  switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
      return kWall;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
      return kMono;
    case CLOCK_BOOTTIME:
      return kBoot;
    default:
      return -1;
  }
}

/// The control file's content.
struct Control {
  uint32_t magic;    // kMagic
  uint32_t version;  // kVersion
  // Even while the fields below are stable, odd while the writer changes
  // them; two more after each change.
  uint64_t sequence;
  // Nanoseconds added to the real clock of each ClockIndex. Each faked clock
  // runs at the real clock's speed from its offset.
  int64_t offset[kClockCount];
  // How many times the wall clock was set or the host resumed: every change
  // that cancels a CLOCK_REALTIME timer armed with TFD_TIMER_CANCEL_ON_SET.
  uint64_t sets;
  // Written with write(2) after each change, never read.
  uint64_t doorbell;
  // 1 when the faked clocks are held: they stand still, each reading its
  // offset alone, which is then not an offset but the clock's value; 0 while
  // they run at the real clocks' speed. Set when the file is made, never
  // changed.
  int64_t held;
};
static_assert(sizeof(Control) == 64);
static_assert(offsetof(Control, sequence) == 8);
static_assert(offsetof(Control, offset) == 16);
static_assert(offsetof(Control, sets) == 40);
static_assert(offsetof(Control, doorbell) == 48);
static_assert(offsetof(Control, held) == 56);

/// The doorbell's place in the file.
inline constexpr long kDoorbellOffset = offsetof(Control, doorbell);

/// One consistent reading of the changing fields, and whether the clocks
/// are held.
struct Snapshot {
  uint64_t sequence;
  int64_t offset[kClockCount];
  uint64_t sets;
  int64_t held;
};

/// What faked clock `index` reads under `s`, given the real clock behind it
/// read now (`real`): the real clock plus its offset, or, held, the offset
/// alone.
inline int64_t Faked(const Snapshot& s, int index, int64_t real) {
  return s.held != 0 ? s.offset[index] : real + s.offset[index];
}

/// Reads `c` under its sequence lock. Spins while a change is being written,
/// yielding the processor now and then (the writer may have been preempted).
inline Snapshot Read(const Control* c) {
  for (unsigned tries = 0;; ++tries) {
    Snapshot s;
    s.sequence = __atomic_load_n(&c->sequence, __ATOMIC_ACQUIRE);
    if ((s.sequence & 1) == 0) {
      for (int i = 0; i < kClockCount; ++i) {
        s.offset[i] = __atomic_load_n(&c->offset[i], __ATOMIC_RELAXED);
      }
      s.sets = __atomic_load_n(&c->sets, __ATOMIC_RELAXED);
      s.held = __atomic_load_n(&c->held, __ATOMIC_RELAXED);
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
      if (__atomic_load_n(&c->sequence, __ATOMIC_RELAXED) == s.sequence) {
        return s;
      }
    }
    if (tries % 64 == 63) ::sched_yield();
  }
}

/// Changes the offsets of `c` by `delta` and its set count by `moreSets`, as
/// one change under the sequence lock. The caller is the only writer (it
/// serialises its own calls); the doorbell is its own business.
inline void Change(Control* c, const int64_t (&delta)[kClockCount],
                   uint64_t moreSets) {
  const uint64_t seq = __atomic_load_n(&c->sequence, __ATOMIC_RELAXED);
  __atomic_store_n(&c->sequence, seq + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  for (int i = 0; i < kClockCount; ++i) {
    const int64_t now = __atomic_load_n(&c->offset[i], __ATOMIC_RELAXED);
    __atomic_store_n(&c->offset[i], now + delta[i], __ATOMIC_RELAXED);
  }
  const uint64_t sets = __atomic_load_n(&c->sets, __ATOMIC_RELAXED);
  __atomic_store_n(&c->sets, sets + moreSets, __ATOMIC_RELAXED);
  __atomic_store_n(&c->sequence, seq + 2, __ATOMIC_RELEASE);
}

}  // namespace tandrel_clock
