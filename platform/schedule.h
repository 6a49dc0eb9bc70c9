#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string_view>

#include "platform/error.h"

namespace platform {

/// Converts a time to broken-down local time, with tm_gmtoff set.
using LocalTimeFn = std::function<std::tm(std::time_t)>;

/// When a job falls due. A plain value: it reads no clock and keeps no state,
/// so the scheduler asks it afresh at every run.
///
/// Two forms are understood:
///  - "@every <duration>": on a grid of whole seconds. The duration is one or
///    more groups of a decimal number and a unit h, m or s ("90s", "1m30s",
///    "2h"), at least 1s and at most 87600h in total.
///  - "@daily": at 00:00:00 local time.
/// Blanks around the text and between "@every" and its duration are allowed.
class Schedule {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  /// Reads `spec`. An unknown form or a bad duration gives an error such as
  /// `failed to parse schedule "@foo": unknown schedule`.
  static Result<Schedule> Parse(std::string_view spec);

  /// The first due time strictly after `from`, or WallTime::max() when none
  /// comes within 400 days (no real zone skips that many midnights).
  ///  - "@every d": `from` cut down to its whole second, plus d. The grid thus
  ///    restarts from whatever instant it is asked from, so lateness below a
  ///    second does not add up and later lateness moves the grid.
  ///  - "@daily": the first instant after `from` at which the local clock, as
  ///    `localTime` tells it, shows another date than it shows at `from`: the
  ///    next local midnight, or, on a date whose midnight the clock skips,
  ///    the first instant of that date (01:00:00, say). Where the clock shows
  ///    00:00:00 twice on one date, only the first is a due time; where it
  ///    goes back over midnight to the date before, the instant it does so is
  ///    one too. At most one change of offset within a day is seen (no zone
  ///    has two).
  WallTime Next(WallTime from, const LocalTimeFn& localTime) const;

  /// Whether this is the "@daily" form, whose runs follow the local date.
  bool Daily() const { return kind_ == Kind::kDaily; }

 private:
  enum class Kind { kEvery, kDaily };

  Schedule(Kind kind, std::chrono::seconds interval)
      : kind_(kind), interval_(interval) {}

  Kind kind_;
  std::chrono::seconds interval_;  // kEvery only
};

}  // namespace platform
