#pragma once

#include <compare>
#include <ctime>

namespace platform {

/// The broken-down local time of `t`. The zone comes from TZ, or from
/// /etc/localtime when TZ is unset; an empty TZ or a zone that cannot be
/// loaded means UTC. The zone is read once per process, at the first call.
/// Safe to call from any thread.
std::tm LocalTime(std::time_t t);

/// A calendar date as the local clock shows it. Ordered as dates are.
struct LocalDate {
  int year = 0;   // e.g. 2026
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  auto operator<=>(const LocalDate&) const = default;
};

/// The date of a broken-down time.
inline LocalDate DateOf(const std::tm& tm) {
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

}  // namespace platform
