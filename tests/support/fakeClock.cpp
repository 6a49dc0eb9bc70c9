#include "support/fakeClock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tandrel_test {
namespace {

constexpr auto kSettleLimit = std::chrono::minutes(1);

}  // namespace

platform::Clock::WallTime Utc(std::string_view text) {
  const std::string s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int used = 0;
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
      if (++digits > 9) break;
      nanos = nanos * 10 + (rest.front() - '0');
      rest.remove_prefix(1);
    }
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
    std::string fraction(buf);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out + "Z";
}

FakeClock::FakeClock(WallTime wall)
    : wall_(wall), mono_(MonoTime() + std::chrono::hours(1000)) {}

FakeClock::~FakeClock() = default;

FakeClock::WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

FakeClock::MonoTime FakeClock::MonotonicNow() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock,
                          std::condition_variable& cv, MonoTime deadline) {
  Waiter self{lock.mutex(), &cv, deadline, false};
  {
    std::lock_guard guard(mu_);
    if (mono_ >= deadline) return;
    waiters_.push_back(&self);
    ++waitsBegun_;
    waitersChanged_.notify_all();
  }
  // The caller holds lock until cv.wait releases it, and Advance notifies
  // under that same mutex, so no wake-up is lost in between.
  cv.wait(lock);
  std::lock_guard guard(mu_);
  waiters_.remove(&self);
  ++wakeups_;
}

std::tm FakeClock::LocalTime(std::time_t t) const {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::vector<std::pair<std::mutex*, std::condition_variable*>> due;
  std::unique_lock lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  for (Waiter* waiter : waiters_) {
    if (!waiter->woken && waiter->deadline <= mono_) {
      waiter->woken = true;
      due.emplace_back(waiter->mu, waiter->cv);
    }
  }
  const std::uint64_t target = waitsBegun_ + due.size();
  lock.unlock();
  for (auto [waiterMu, cv] : due) {
    std::lock_guard guard(*waiterMu);
    cv->notify_all();
  }
  lock.lock();
  if (!waitersChanged_.wait_for(lock, kSettleLimit,
                                [&] { return waitsBegun_ >= target; })) {
    ADD_FAILURE() << "FakeClock: a woken waiter did not wait again";
  }
}

void FakeClock::AdvanceStepwise(std::chrono::nanoseconds d,
                                const std::function<void()>& afterEachStep) {
  MonoTime end;
  {
    std::lock_guard lock(mu_);
    end = mono_ + std::chrono::duration_cast<MonoTime::duration>(d);
  }
  for (;;) {
    MonoTime step;
    {
      std::lock_guard lock(mu_);
      if (mono_ >= end) return;
      step = end;
      for (const Waiter* waiter : waiters_) {
        if (!waiter->woken) step = std::min(step, waiter->deadline);
      }
      step = std::max(step, mono_);
    }
    Advance(step - MonotonicNow());
    if (afterEachStep) afterEachStep();
  }
}

void FakeClock::JumpWall(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void FakeClock::SetZone(const std::string& tz) {
  // A zone set before is put back first, so the last to go restores the
  // process's own.
  zone_.reset();
  zone_.emplace(tz);
}

void FakeClock::WaitForWaiters(int n) {
  std::unique_lock lock(mu_);
  if (!waitersChanged_.wait_for(lock, kSettleLimit, [&] {
        return waiters_.size() >= static_cast<std::size_t>(n);
      })) {
    ADD_FAILURE() << "FakeClock: fewer than " << n << " waiters";
  }
}

std::uint64_t FakeClock::Wakeups() const {
  std::lock_guard lock(mu_);
  return wakeups_;
}

}  // namespace tandrel_test
