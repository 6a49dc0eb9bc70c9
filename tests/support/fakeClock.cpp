/*
 * Drives threads blocked in alarms from a clock that moves only by calls. Each alarm enters itself
 * in the clock's list, and Wait records its deadlines under mu_ before sleeping on the alarm's own
 * condition variable with the waiter's mutex. Every movement ends in move, which shifts the times,
 * picks the waiting alarms that are due, notifies them and blocks until as many new waits have
 * begun. The lock order is the waiter's mutex first, then mu_. Utc and Iso turn text into wall
 * times and back.
 */
#include "support/fakeClock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tandrel_test {
namespace {

// Real time, not the fake clock's: a thread that never waits again gives a test failure instead of
// a hang.
constexpr auto kSettleLimit = std::chrono::minutes(1);

}  // namespace

platform::Clock::WallTime Utc(std::string_view text) {
  const std::string s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int used = 0;
  // %n stores how many characters were read and is not counted in the result, so six means all
  // fields matched. For 2024-01-02T03:04:05 it stores 19, where the fraction or the Z must begin.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day,
                  &hour, &minute, &second, &used) != 6) {
    std::fprintf(stderr, "Utc: malformed time %s\n", s.c_str());
    std::abort();
  }
  std::string_view rest = text.substr(static_cast<std::size_t>(used));
  std::int64_t nanos = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // A tenth digit is left unread, so the text no longer ends in a bare Z and is rejected
      // below.
      if (++digits > 9) break;
      nanos = nanos * 10 + (rest.front() - '0');
      rest.remove_prefix(1);
    }
    // Scales to nanoseconds: .25 gives 25 with two digits, and seven more factors of ten make
    // 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  if (rest != "Z") {
    std::fprintf(stderr, "Utc: malformed time %s\n", s.c_str());
    std::abort();
  }
  const std::chrono::sys_days date{std::chrono::year(year) /
                                   std::chrono::month(unsigned(month)) /
                                   std::chrono::day(unsigned(day))};
  return platform::Clock::WallTime(
      date + std::chrono::hours(hour) + std::chrono::minutes(minute) +
      std::chrono::seconds(second) + std::chrono::nanoseconds(nanos));
}

std::string Iso(platform::Clock::WallTime t) {
  // floor goes to the earlier day even before 1970, so the time of day is never negative: one
  // second before the epoch is 1969-12-31 at 23:59:59.
  const auto date = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{date};
  const std::chrono::hh_mm_ss<std::chrono::nanoseconds> time{
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - date)};
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
      unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
      int(time.minutes().count()), int(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (const auto nanos = time.subseconds().count(); nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    // 250000000 is printed as .250000000 and trimmed to .25. As nanos is not zero, the trimming
    // stops at a digit before it reaches the point.
    std::string fraction(buf);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out + "Z";
}

// One waiting thread's alarm. Its deadlines and flags are the clock's, under
// the clock's mu_; `rung_` is the waiter's, under the waiter's mutex (Ring's
// caller holds it); `woken_` is set under either, so it is atomic.
class FakeClock::FakeAlarm final : public platform::Alarm {
 public:
  // The clock keeps a plain pointer to the alarm, and the alarm's destructor locks the clock's
  // mutex, so every alarm must be gone before its clock.
  explicit FakeAlarm(FakeClock& clock) : clock_(clock) {
    std::lock_guard lock(clock_.mu_);
    clock_.alarms_.push_back(this);
  }
  ~FakeAlarm() override {
    std::lock_guard lock(clock_.mu_);
    clock_.alarms_.remove(this);
  }

  Wake Wait(std::unique_lock<std::mutex>& lock, ElapsedTime elapsedDeadline,
            WallTime wallDeadline) override {
    {
      std::lock_guard guard(clock_.mu_);
      // A ring or a wall clock change that came between two waits is still flagged here and ends
      // this one at once. Such a return counts neither as a wait begun nor as a wake-up, so move
      // goes on waiting until the thread really blocks.
      if (rung_ || changed_ || clock_.elapsed_ >= elapsedDeadline ||
          clock_.wall_ >= wallDeadline) {
        return takeWake();
      }
      waiterMu_ = lock.mutex();
      elapsedDeadline_ = elapsedDeadline;
      wallDeadline_ = wallDeadline;
      // A Ring outside a wait leaves woken_ set even after rung_ has been reported; without this
      // reset the sleep below would end immediately.
      woken_ = false;
      waiting_ = true;
      ++clock_.waitsBegun_;
      clock_.waitersChanged_.notify_all();
    }
    // The caller holds lock until cv_.wait releases it, and whoever wakes
    // this sets woken_ and notifies under that same mutex, so no wake-up is
    // lost in between.
    cv_.wait(lock, [this] { return woken_.load(); });
    std::lock_guard guard(clock_.mu_);
    waiting_ = false;
    ++clock_.wakeups_;
    return takeWake();
  }

  void Ring() override {
    rung_ = true;
    woken_ = true;
    cv_.notify_all();
  }

 private:
  friend class FakeClock;

  // Why the wait ends, clearing what it reports. Under the clock's mu_.
  Wake takeWake() {
    // A pending change wins over a ring, and both flags are cleared by the one report. A passed
    // deadline alone gives kOther.
    const Wake wake = changed_ ? Wake::kWallClockChanged : Wake::kOther;
    changed_ = false;
    rung_ = false;
    return wake;
  }

  FakeClock& clock_;
  std::condition_variable cv_;
  // Not owned: the mutex behind the lock given to the latest blocking Wait, which move locks to
  // notify.
  std::mutex* waiterMu_ = nullptr;
  ElapsedTime elapsedDeadline_;
  WallTime wallDeadline_;
  bool waiting_ = false;
  bool changed_ = false;  // a change of the wall clock not reported yet
  bool rung_ = false;
  std::atomic<bool> woken_{false};
};

FakeClock::FakeClock(WallTime wall)
    : wall_(wall), elapsed_(ElapsedTime() + std::chrono::hours(1000)) {}

FakeClock::~FakeClock() = default;

FakeClock::WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

FakeClock::ElapsedTime FakeClock::ElapsedNow() const {
  std::lock_guard lock(mu_);
  return elapsed_;
}

std::unique_ptr<platform::Alarm> FakeClock::NewAlarm() {
  return std::make_unique<FakeAlarm>(*this);
}

std::tm FakeClock::LocalTime(std::time_t t) const {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

void FakeClock::move(std::chrono::nanoseconds wall,
                     std::chrono::nanoseconds elapsed, bool changed) {
  // Each alarm woken, with its waiter's mutex as it was under mu_: once
  // woken, the waiter may return and begin its next wait (setting
  // waiterMu_ again) while the notification below is still on its way.
  std::vector<std::pair<FakeAlarm*, std::mutex*>> due;
  std::unique_lock lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(wall);
  elapsed_ += elapsed;
  for (FakeAlarm* alarm : alarms_) {
    if (changed) alarm->changed_ = true;
    // An alarm with woken_ set is already on its way out of its wait, so it is neither notified
    // nor counted again.
    if (alarm->waiting_ && !alarm->woken_ &&
        (changed || alarm->elapsedDeadline_ <= elapsed_ ||
         alarm->wallDeadline_ <= wall_)) {
      alarm->woken_ = true;
      due.emplace_back(alarm, alarm->waiterMu_);
    }
  }
  // Taken under the same lock as the choice of alarms, so no new wait is missed: with 7 waits
  // begun and two alarms due, the target is 9. With none due it is already met.
  const std::uint64_t target = waitsBegun_ + due.size();
  // Wait takes mu_ while holding the waiter's mutex, so locking that mutex with mu_ still held
  // could deadlock.
  lock.unlock();
  for (const auto& [alarm, waiterMu] : due) {
    std::lock_guard guard(*waiterMu);
    alarm->cv_.notify_all();
  }
  lock.lock();
  if (!waitersChanged_.wait_for(lock, kSettleLimit,
                                [&] { return waitsBegun_ >= target; })) {
    ADD_FAILURE() << "FakeClock: a woken waiter did not wait again";
  }
}

void FakeClock::Advance(std::chrono::nanoseconds d) { move(d, d, false); }

void FakeClock::AdvanceStepwise(std::chrono::nanoseconds d,
                                const std::function<void()>& afterEachStep) {
  std::chrono::nanoseconds left = d;
  while (left > std::chrono::nanoseconds::zero()) {
    std::chrono::nanoseconds step = left;
    {
      std::lock_guard lock(mu_);
      for (const FakeAlarm* alarm : alarms_) {
        // Shortens the step to the nearest deadline. For 10 s with deadlines 3 s and 7 s ahead,
        // and no nearer ones set on the way, the steps are 3, 4 and 3 s.
        if (!alarm->waiting_ || alarm->woken_) continue;
        if (alarm->elapsedDeadline_ != ElapsedTime::max()) {
          step = std::min(step, alarm->elapsedDeadline_ - elapsed_);
        }
        if (alarm->wallDeadline_ != WallTime::max()) {
          step = std::min(step,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                              alarm->wallDeadline_ - wall_));
        }
      }
      // A deadline already behind the clock would give a negative step and turn time back.
      step = std::max(step, std::chrono::nanoseconds::zero());
    }
    Advance(step);
    left -= step;
    if (afterEachStep) afterEachStep();
  }
}

void FakeClock::JumpWall(std::chrono::nanoseconds d) {
  move(d, std::chrono::nanoseconds::zero(), true);
}

void FakeClock::Suspend(std::chrono::nanoseconds d) { move(d, d, true); }

void FakeClock::SetZone(const std::string& tz) {
  // A zone set before is put back first, so the last to go restores the
  // process's own.
  zone_.reset();
  zone_.emplace(tz);
}

void FakeClock::WaitForWaiters(int n) {
  std::unique_lock lock(mu_);
  if (!waitersChanged_.wait_for(lock, kSettleLimit, [&] {
        return std::count_if(alarms_.begin(), alarms_.end(),
                             [](const FakeAlarm* alarm) {
                               // An alarm picked for waking keeps waiting_ set until its thread
                               // runs again, so woken_ must be checked too.
                               return alarm->waiting_ && !alarm->woken_;
                             }) >= n;
      })) {
    ADD_FAILURE() << "FakeClock: fewer than " << n << " waiters";
  }
}

std::uint64_t FakeClock::Wakeups() const {
  std::lock_guard lock(mu_);
  return wakeups_;
}

}  // namespace tandrel_test
