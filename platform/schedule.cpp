#include "platform/schedule.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace platform {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr seconds kMaxInterval = hours(87600);

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

Error parseError(std::string_view spec, std::string_view reason) {
  std::string text = "failed to parse schedule \"";
  text.append(spec);
  text.append("\": ");
  text.append(reason);
  return Error{text};
}

// Groups of digits and a unit h, m or s, e.g. "1h2m3s"; nullopt when `text`
// is anything else or the total exceeds kMaxInterval.
std::optional<seconds> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  while (!text.empty()) {
    std::int64_t number = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      number = number * 10 + (text[digits] - '0');
      if (number > kMaxInterval.count()) return std::nullopt;
      ++digits;
    }
    if (digits == 0 || digits == text.size()) return std::nullopt;
    std::int64_t unit = 0;
    switch (text[digits]) {
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      default:
        return std::nullopt;
    }
    total += number * unit;
    if (total > kMaxInterval.count()) return std::nullopt;
    text.remove_prefix(digits + 1);
  }
  return seconds(total);
}

// Seconds since the epoch of 00:00:00 on the given civil date, read as if
// the local clock were UTC.
std::int64_t localMidnightSeconds(const std::tm& tm) {
  const std::chrono::year_month_day date{
      std::chrono::year(tm.tm_year + 1900),
      std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
      std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  return std::chrono::sys_seconds(std::chrono::sys_days(date))
      .time_since_epoch()
      .count();
}

// The instants at which the local clock shows `midnight` (local seconds as
// from localMidnightSeconds): none when the clock skips it, two when it shows
// it twice. An instant t shows it when t + offset(t) == midnight, so every
// offset in force within a day of it is tried. Real offsets lie within
// +-16 h, and sampling every 15 minutes finds every offset in force longer.
std::set<std::time_t> instantsShowing(std::int64_t midnight,
                                      const LocalTimeFn& localTime) {
  constexpr std::int64_t kReach = 16 * 3600;
  constexpr std::int64_t kStep = 15 * 60;
  std::set<long> offsets;
  for (std::int64_t t = midnight - kReach; t <= midnight + kReach; t += kStep) {
    offsets.insert(localTime(static_cast<std::time_t>(t)).tm_gmtoff);
  }
  std::set<std::time_t> instants;
  for (long offset : offsets) {
    const auto t = static_cast<std::time_t>(midnight - offset);
    const std::tm local = localTime(t);
    if (local.tm_gmtoff == offset && local.tm_hour == 0 && local.tm_min == 0 &&
        local.tm_sec == 0 && localMidnightSeconds(local) == midnight) {
      instants.insert(t);
    }
  }
  return instants;
}

}  // namespace

Result<Schedule> Schedule::Parse(std::string_view spec) {
  constexpr std::string_view kEvery = "@every";
  const std::string_view text = trimBlanks(spec);
  if (text == "@daily") return Schedule(Kind::kDaily, seconds(0));
  if (text.substr(0, kEvery.size()) != kEvery) {
    return parseError(spec, "unknown schedule");
  }
  std::string_view rest = text.substr(kEvery.size());
  if (rest.empty()) return parseError(spec, "missing duration");
  if (!isBlank(rest.front())) return parseError(spec, "unknown schedule");
  rest = trimBlanks(rest);
  const std::optional<seconds> interval = parseDuration(rest);
  if (!interval) {
    return parseError(spec, "invalid duration \"" + std::string(rest) + "\"");
  }
  if (*interval < seconds(1)) {
    return parseError(spec, "interval must be at least 1s");
  }
  return Schedule(Kind::kEvery, *interval);
}

Schedule::WallTime Schedule::Next(WallTime from,
                                  const LocalTimeFn& localTime) const {
  if (kind_ == Kind::kEvery) {
    return std::chrono::floor<seconds>(from) + interval_;
  }
  // Midnights are whole seconds, so "after from" is "after from's second".
  const std::time_t fromSecond =
      std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(from));
  // Start with the date `from` shows: after a fall-back, that date's second
  // midnight can still lie ahead. A skipped midnight only moves on to the
  // next date, so a few dates always suffice; the bound merely ends the loop.
  std::int64_t midnight = localMidnightSeconds(localTime(fromSecond));
  for (int day = 0; day < 400; ++day, midnight += 86400) {
    for (std::time_t t : instantsShowing(midnight, localTime)) {
      if (t > fromSecond) return std::chrono::system_clock::from_time_t(t);
    }
  }
  return WallTime::max();
}

}  // namespace platform
