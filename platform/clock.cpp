#include "platform/clock.h"

#include "platform/localTime.h"
#include "platform/noDestructor.h"

namespace platform {
namespace {

class RealClock final : public Clock {
 public:
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  MonoTime MonotonicNow() const override {
    return std::chrono::steady_clock::now();
  }

  // A condition-variable wait on steady_clock sleeps on CLOCK_MONOTONIC, so a
  // wall-clock change never shortens or stretches it, and a notification
  // (a stop) ends it at once.
  void WaitUntil(std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, MonoTime deadline) override {
    if (deadline == MonoTime::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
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
