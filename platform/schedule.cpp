#include "platform/schedule.h"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/localTime.h"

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

// The first instant in (from, to] at which the offset from UTC differs from
// `offset`, the offset at `from`, given that the offset at `to` differs: a
// search on whole seconds, about 17 steps for a day.
std::time_t offsetChange(std::time_t from, std::time_t to, long offset,
                         const LocalTimeFn& localTime) {
  while (to - from > 1) {
    const std::time_t mid = from + (to - from) / 2;
    if (localTime(mid).tm_gmtoff == offset) {
      from = mid;
    } else {
      to = mid;
    }
  }
  return to;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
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
  // Dates change on whole seconds, so "after from" is "after from's second".
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(from));
  std::tm local = localTime(t);
  const LocalDate date = DateOf(local);
  // While the offset stays, the date changes at the next midnight of the
  // clock; an offset that changes before that (or right then) may change the
  // date at the change itself (a skipped midnight shows 01:00 of the new
  // date), or only move the midnight. A few rounds always suffice; the bound
  // merely ends the loop.
  for (int round = 0; round < 8; ++round) {
    const long offset = local.tm_gmtoff;
    const std::int64_t localSeconds = std::int64_t{t} + offset;
    const auto midnight = static_cast<std::time_t>(
        (floorDiv(localSeconds, 86400) + 1) * 86400 - offset);
    std::tm atMidnight = localTime(midnight);
    if (atMidnight.tm_gmtoff == offset) {
      if (DateOf(atMidnight) != date) {
        return std::chrono::system_clock::from_time_t(midnight);
      }
      t = midnight;
      local = atMidnight;
      continue;
    }
    t = offsetChange(t, midnight, offset, localTime);
    local = localTime(t);
    if (DateOf(local) != date) return std::chrono::system_clock::from_time_t(t);
  }
  return WallTime::max();
}

}  // namespace platform
