#include "platform/schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "support/fakeClock.h"
#include "support/scopedEnv.h"

namespace {

using platform::Schedule;
using tandrel_test::Iso;
using tandrel_test::ScopedZone;
using tandrel_test::Utc;

// Local time in the process's zone, which ScopedZone sets.
std::tm processLocalTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

Schedule parsed(const char* spec) {
  platform::Result<Schedule> result = Schedule::Parse(spec);
  EXPECT_TRUE(result) << spec << ": " << result.error().text;
  return result.value();
}

TEST(ScheduleTest, EveryCutsToTheWholeSecondAndAddsTheInterval) {
  const struct {
    const char* spec;
    const char* from;
    const char* next;
  } cases[] = {
      {"@every 90s", "2024-03-07T14:05:09Z", "2024-03-07T14:06:39Z"},
      {"@every 90s", "2024-03-07T14:05:09.000000001Z", "2024-03-07T14:06:39Z"},
      {"@every 90s", "2024-03-07T14:05:09.5Z", "2024-03-07T14:06:39Z"},
      {"@every 90s", "2024-03-07T14:05:09.999999999Z", "2024-03-07T14:06:39Z"},
      // The grid contains midnight whenever it started on a multiple of 90 s.
      {"@every 90s", "2024-03-07T23:58:30.7Z", "2024-03-08T00:00:00Z"},
      {"@every 1m30s", "2024-03-07T14:05:09.5Z", "2024-03-07T14:06:39Z"},
      {"@every 1s", "2024-03-07T14:05:09.5Z", "2024-03-07T14:05:10Z"},
      {"@every 1h", "2024-12-31T23:30:00.25Z", "2025-01-01T00:30:00Z"},
      {"@every 2h3m4s", "2024-03-07T14:05:09Z", "2024-03-07T16:08:13Z"},
      {"@every 87600h", "2024-03-07T14:05:09Z", "2034-03-05T14:05:09Z"},
      {"  @every \t 90s\t", "2024-03-07T14:05:09Z", "2024-03-07T14:06:39Z"},
  };
  for (const auto& c : cases) {
    const Schedule schedule = parsed(c.spec);
    EXPECT_EQ(Iso(schedule.Next(Utc(c.from), processLocalTime)), c.next)
        << c.spec << " from " << c.from;
  }
}

// A zone in POSIX form whose clocks go forward at 00:00 (second Sunday of
// March: 00:00 becomes 01:00) and back at 00:30 (first Sunday of November:
// 00:30 becomes 23:30 of the day before), so that the date goes back.
constexpr char kBackOverMidnight[] = "XST5XDT,M3.2.0/0,M11.1.0/0:30";

TEST(ScheduleTest, DailyIsTheNextChangeOfTheLocalDate) {
  const struct {
    const char* zone;
    const char* from;
    const char* next;
  } cases[] = {
      {"UTC", "2024-03-07T14:05:09Z", "2024-03-08T00:00:00Z"},
      {"UTC", "2024-03-07T23:59:59.999999999Z", "2024-03-08T00:00:00Z"},
      // Strictly after: from midnight itself, the next day's.
      {"UTC", "2024-03-08T00:00:00Z", "2024-03-09T00:00:00Z"},
      {"UTC", "2024-03-08T00:00:00.5Z", "2024-03-09T00:00:00Z"},
      {"UTC", "2024-02-28T12:00:00Z", "2024-02-29T00:00:00Z"},
      {"UTC", "2024-12-31T12:00:00Z", "2025-01-01T00:00:00Z"},
      // UTC+8 all year: local midnight is 16:00 UTC of the day before.
      {"Asia/Shanghai", "2024-03-07T03:00:00Z", "2024-03-07T16:00:00Z"},
      {"Asia/Shanghai", "2024-03-07T15:59:59.5Z", "2024-03-07T16:00:00Z"},
      {"Asia/Shanghai", "2024-03-07T16:00:00Z", "2024-03-08T16:00:00Z"},
      // Clocks change at 02:00 or later, so every midnight exists once; its
      // UTC time follows the offset of the day.
      {"America/New_York", "2024-03-09T17:00:00Z", "2024-03-10T05:00:00Z"},
      {"America/New_York", "2024-03-10T05:00:00Z", "2024-03-11T04:00:00Z"},
      {"America/New_York", "2024-11-02T16:00:00Z", "2024-11-03T04:00:00Z"},
      {"America/New_York", "2024-11-03T04:00:00Z", "2024-11-04T05:00:00Z"},
      {"Europe/Berlin", "2026-03-28T12:00:00Z", "2026-03-28T23:00:00Z"},
      {"Europe/Berlin", "2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z"},
      {"Europe/Berlin", "2026-10-24T12:00:00Z", "2026-10-24T22:00:00Z"},
      {"Europe/Berlin", "2026-10-24T22:00:00Z", "2026-10-25T23:00:00Z"},
      // 00:00 becomes 01:00 of the new date: that date begins at 01:00.
      {"America/Havana", "2024-03-09T04:59:59Z", "2024-03-09T05:00:00Z"},
      {"America/Havana", "2024-03-09T05:00:00Z", "2024-03-10T05:00:00Z"},
      {"America/Havana", "2024-03-10T04:59:59.9Z", "2024-03-10T05:00:00Z"},
      {"America/Havana", "2024-03-10T05:00:00Z", "2024-03-11T04:00:00Z"},
      {"America/Havana", "2026-03-07T12:00:00Z", "2026-03-08T05:00:00Z"},
      {"America/Santiago", "2026-09-05T12:00:00Z", "2026-09-06T04:00:00Z"},
      {"Africa/Cairo", "2026-04-23T12:00:00Z", "2026-04-23T22:00:00Z"},
      // 01:00 becomes 00:00 of the same date: its second midnight starts no
      // new date.
      {"America/Havana", "2024-11-02T04:00:00Z", "2024-11-03T04:00:00Z"},
      {"America/Havana", "2024-11-03T04:00:00Z", "2024-11-04T05:00:00Z"},
      {"America/Havana", "2024-11-03T04:59:59.5Z", "2024-11-04T05:00:00Z"},
      // 23:59:59 becomes 23:00 of the same date: one midnight, an hour
      // later.
      {"America/Santiago", "2026-04-04T12:00:00Z", "2026-04-05T04:00:00Z"},
      {"Africa/Cairo", "2026-10-29T12:00:00Z", "2026-10-29T22:00:00Z"},
      // Midnight comes at 04:00 UTC; at 04:30 the clock goes from 00:30
      // back to 23:30 of the date before, a change of date too, and at 05:00
      // it shows the new date's midnight again.
      {kBackOverMidnight, "2026-10-31T12:00:00Z", "2026-11-01T04:00:00Z"},
      {kBackOverMidnight, "2026-11-01T04:00:00Z", "2026-11-01T04:30:00Z"},
      {kBackOverMidnight, "2026-11-01T04:30:00Z", "2026-11-01T05:00:00Z"},
      {kBackOverMidnight, "2026-11-01T05:00:00Z", "2026-11-02T05:00:00Z"},
      {kBackOverMidnight, "2026-03-07T12:00:00Z", "2026-03-08T05:00:00Z"},
  };
  const Schedule daily = parsed("@daily");
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(Iso(daily.Next(Utc(c.from), processLocalTime)), c.next)
        << c.zone << " from " << c.from;
  }
}

TEST(ScheduleTest, UnparsableTextsGiveAnError) {
  const struct {
    const char* spec;
    const char* error;
  } cases[] = {
      {"", R"(failed to parse schedule "": unknown schedule)"},
      {"@foo", R"(failed to parse schedule "@foo": unknown schedule)"},
      {"@Daily", R"(failed to parse schedule "@Daily": unknown schedule)"},
      {"@daily 1", R"(failed to parse schedule "@daily 1": unknown schedule)"},
      {"0 0 * * *",
       R"(failed to parse schedule "0 0 * * *": unknown schedule)"},
      {"@every90s",
       R"(failed to parse schedule "@every90s": unknown schedule)"},
      {"@every", R"(failed to parse schedule "@every": missing duration)"},
      {"@every  ", R"(failed to parse schedule "@every  ": missing duration)"},
      {"@every 90",
       R"(failed to parse schedule "@every 90": invalid duration "90")"},
      {"@every 90x",
       R"(failed to parse schedule "@every 90x": invalid duration "90x")"},
      {"@every s",
       R"(failed to parse schedule "@every s": invalid duration "s")"},
      {"@every -5s",
       R"(failed to parse schedule "@every -5s": invalid duration "-5s")"},
      {"@every 1.5s",
       R"(failed to parse schedule "@every 1.5s": invalid duration "1.5s")"},
      {"@every 90 s",
       R"(failed to parse schedule "@every 90 s": invalid duration "90 s")"},
      {"@every 500ms",
       R"(failed to parse schedule "@every 500ms": invalid duration "500ms")"},
      {"@every 87600h1s",
       R"(failed to parse schedule "@every 87600h1s": invalid duration "87600h1s")"},
      {"@every 99999999999999999999s",
       R"(failed to parse schedule "@every 99999999999999999999s": invalid duration "99999999999999999999s")"},
      {"@every 0s",
       R"(failed to parse schedule "@every 0s": interval must be at least 1s)"},
      {"@every 0h0m",
       R"(failed to parse schedule "@every 0h0m": interval must be at least 1s)"},
  };
  for (const auto& c : cases) {
    platform::Result<Schedule> result = Schedule::Parse(c.spec);
    ASSERT_FALSE(result) << c.spec;
    EXPECT_EQ(result.error().text, c.error);
  }
}

}  // namespace
