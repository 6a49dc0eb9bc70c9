#include "platform/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>

#include "platform/eintr.h"
#include "platform/fd.h"
#include "platform/localTime.h"
#include "platform/noDestructor.h"

namespace platform {

ElapsedClock::time_point ElapsedClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) +
                    std::chrono::nanoseconds(ts.tv_nsec));
}

namespace {

// An instant as a timespec since its clock's epoch. Nothing here comes
// before the epoch.
template <typename TimePoint>
timespec toTimespec(TimePoint t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  return timespec{static_cast<std::time_t>(ns / 1000000000),
                  static_cast<long>(ns % 1000000000)};
}

// A wall deadline so far away that it never comes: the wall timer is armed
// with it when there is no deadline, since only an armed timer hears of a
// change of the clock.
constexpr timespec kNever{std::numeric_limits<std::time_t>::max() / 4, 0};

// Reads a timerfd or an eventfd (both non-blocking) once; 0 or the errno.
int drain(int fd) {
  std::uint64_t count = 0;
  const ssize_t n =
      RetryOnEintr([&] { return ::read(fd, &count, sizeof count); });
  return n < 0 ? errno : 0;
}

// Sleeps in poll(2) on a ring descriptor and two timers. The wall timer is
// armed at every wait with TFD_TIMER_CANCEL_ON_SET: the kernel then marks it
// cancelled when the wall clock is set or the host resumes, and a read
// reports that (ECANCELED) even after the timer was armed again. Reading it
// right after arming therefore catches a change that came at any time since
// the last read, and one that comes during the poll wakes it.
class TimerfdAlarm final : public Alarm {
 public:
  TimerfdAlarm(Fd ring, Fd elapsedTimer, Fd wallTimer)
      : ring_(std::move(ring)),
        elapsedTimer_(std::move(elapsedTimer)),
        wallTimer_(std::move(wallTimer)) {}

  Wake Wait(std::unique_lock<std::mutex>& lock,
            ElapsedClock::time_point elapsedDeadline,
            std::chrono::system_clock::time_point wallDeadline) override {
    itimerspec wall{};
    wall.it_value = wallDeadline == std::chrono::system_clock::time_point::max()
                        ? kNever
                        : toTimespec(wallDeadline);
    if (::timerfd_settime(wallTimer_.get(),
                          TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &wall,
                          nullptr) != 0) {
      // Cannot happen with a valid deadline; without the timer no change is
      // heard of, so every return has to count as one.
      changeUnknown_ = true;
    }
    switch (drain(wallTimer_.get())) {
      case ECANCELED:
        return Wake::kWallClockChanged;
      case 0:  // the deadline has passed already
        return wakeAfter(Wake::kOther);
      default:  // EAGAIN: not yet
        break;
    }
    itimerspec elapsed{};  // all zero: disarmed
    if (elapsedDeadline != ElapsedClock::time_point::max()) {
      elapsed.it_value = toTimespec(elapsedDeadline);
      // A zero time would disarm it rather than fire at once.
      if (elapsed.it_value.tv_sec == 0 && elapsed.it_value.tv_nsec == 0) {
        elapsed.it_value.tv_nsec = 1;
      }
    }
    ::timerfd_settime(elapsedTimer_.get(), TFD_TIMER_ABSTIME, &elapsed,
                      nullptr);

    pollfd fds[3] = {{ring_.get(), POLLIN, 0},
                     {elapsedTimer_.get(), POLLIN, 0},
                     {wallTimer_.get(), POLLIN, 0}};
    lock.unlock();
    if (RetryOnEintr([&] { return ::poll(fds, 3, -1); }) < 0) {
      // Out of kernel memory, say: waited out rather than spun on.
      const timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    lock.lock();
    drain(ring_.get());
    drain(elapsedTimer_.get());
    return drain(wallTimer_.get()) == ECANCELED ? Wake::kWallClockChanged
                                                : wakeAfter(Wake::kOther);
  }

  void Ring() override {
    const std::uint64_t one = 1;
    // Fails only when the count is full, which a pending ring is anyway.
    RetryOnEintr([&] { return ::write(ring_.get(), &one, sizeof one); });
  }

 private:
  Wake wakeAfter(Wake wake) const {
    return changeUnknown_ ? Wake::kWallClockChanged : wake;
  }

  Fd ring_;
  Fd elapsedTimer_;
  Fd wallTimer_;
  bool changeUnknown_ = false;
};

// Waits on a condition variable for the nearer deadline, as a span of
// monotonic time: a suspend then lengthens the wait and a change of the wall
// clock goes unheard of, so every return reports one.
class CondvarAlarm final : public Alarm {
 public:
  Wake Wait(std::unique_lock<std::mutex>& lock,
            ElapsedClock::time_point elapsedDeadline,
            std::chrono::system_clock::time_point wallDeadline) override {
    using std::chrono::nanoseconds;
    nanoseconds span = nanoseconds::max();
    if (elapsedDeadline != ElapsedClock::time_point::max()) {
      span = std::min(span, elapsedDeadline - ElapsedClock::now());
    }
    if (wallDeadline != std::chrono::system_clock::time_point::max()) {
      span =
          std::min(span, std::chrono::duration_cast<nanoseconds>(
                             wallDeadline - std::chrono::system_clock::now()));
    }
    if (!rung_ && span > nanoseconds::zero()) {
      if (span == nanoseconds::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_for(lock, span);
      }
    }
    rung_ = false;
    return Wake::kWallClockChanged;
  }

  void Ring() override {
    // The caller holds the waiter's mutex, which guards rung_.
    rung_ = true;
    cv_.notify_all();
  }

 private:
  std::condition_variable cv_;
  bool rung_ = false;
};

class RealClock final : public Clock {
 public:
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  ElapsedTime ElapsedNow() const override { return ElapsedClock::now(); }

  std::unique_ptr<Alarm> NewAlarm() override {
    Fd ring(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Fd elapsed(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    Fd wall(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!ring.valid() || !elapsed.valid() || !wall.valid()) {
      return std::make_unique<CondvarAlarm>();
    }
    return std::make_unique<TimerfdAlarm>(std::move(ring), std::move(elapsed),
                                          std::move(wall));
  }

  std::tm LocalTime(std::time_t t) const override {
    return platform::LocalTime(t);
  }
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: job threads may still ask for the time during exit.
  static NoDestructor<RealClock> clock;
  return *clock;
}

}  // namespace platform
