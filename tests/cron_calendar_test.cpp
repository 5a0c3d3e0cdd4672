// The calendar search on its own: wall-clock times in, wall-clock times out,
// with no time zone involved (a gap or a repeated hour means nothing here).
#include "cron_calendar.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "cron.h"

namespace {

using cron::detail::wall_time;

// Month and day stay 1-based as written, and fields that cannot be read stay zero. The year goes
// through a long long because sscanf needs the exact type that %lld names.
wall_time wallOf(const char* text) {
  wall_time w{};
  long long year = 0;
  std::sscanf(text, "%lld-%d-%d %d:%d:%d", &year, &w.month, &w.day, &w.hour,
              &w.minute, &w.second);
  w.year = year;
  return w;
}

// Zero padding gives the same layout as the table's text, so results compare as strings.
std::string textOf(const wall_time& w) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(w.year), w.month, w.day, w.hour,
                w.minute, w.second);
  return buffer;
}

struct CalendarCase {
  const char* expression;
  const char* from;      // wall-clock time the search starts at (inclusive)
  const char* expected;  // or "none"
};

// "31W" from 1 April skips April, which has no 31st; 31 May 2026 is a Sunday and moving forward
// would leave the month, so Friday the 29th is expected. "1 * MON" restricts both day fields, so
// either may match: Saturday 1 August comes before the next Monday.
const CalendarCase kCalendarCases[] = {
    {"*/15 * * * * *", "2026-05-05 12:00:15", "2026-05-05 12:00:15"},
    {"*/15 * * * * *", "2026-05-05 12:00:16", "2026-05-05 12:00:30"},
    {"0,30 20 * * * *", "2026-05-05 10:15:30", "2026-05-05 10:20:00"},
    {"59 59 23 31 12 *", "2026-05-05 00:00:00", "2026-12-31 23:59:59"},
    // A wall-clock time that some zones skip is still a calendar time.
    {"0 30 2 * * *", "2026-03-08 00:00:00", "2026-03-08 02:30:00"},
    {"0 0 0 L * ?", "2028-02-10 00:00:00", "2028-02-29 00:00:00"},
    {"0 0 0 LW * ?", "2026-05-01 00:00:00", "2026-05-29 00:00:00"},
    {"0 0 0 15W * ?", "2026-08-01 00:00:00", "2026-08-14 00:00:00"},
    {"0 0 0 1W * ?", "2026-08-01 00:00:00", "2026-08-03 00:00:00"},
    {"0 0 0 31W * ?", "2026-04-01 00:00:00", "2026-05-29 00:00:00"},
    {"0 0 0 ? * 5L", "2026-05-01 00:00:00", "2026-05-29 00:00:00"},
    {"30 15 10 ? * MON#1", "2026-06-06 10:15:30", "2026-07-06 10:15:30"},
    {"0 0 0 1 * MON", "2026-07-28 00:00:00", "2026-08-01 00:00:00"},
    {"0 0 0 ? 2 FRI#5", "2026-03-01 00:00:00", "2036-02-29 00:00:00"},
    {"0 0 0 29 2 *", "2097-03-01 00:00:00", "none"},
    {"0 0 0 1 1 * 2030", "2026-03-01 00:00:00", "2030-01-01 00:00:00"},
    {"0 0 0 * * * 2020", "2026-03-01 00:00:00", "none"},
    {"0 0 0 1 1 *", "1960-06-01 00:00:00", "1970-01-01 00:00:00"},
    {"59 59 23 31 12 * 2099", "2099-12-31 23:59:59", "2099-12-31 23:59:59"},
    {"* * * * * *", "2100-01-01 00:00:00", "none"},
};

TEST(CronCalendar, FindsTheNextAllowedWallClockTime) {
  for (const CalendarCase& c : kCalendarCases) {
    SCOPED_TRACE(testing::Message()
                 << "'" << c.expression << "' from " << c.from);
    const cron::cronexpr cex = cron::make_cron(c.expression);
    wall_time w = wallOf(c.from);
    // The search moves w in place, and w is read only when a time was found.
    const bool found = cron::detail::find_next<cron::cron_standard_traits>(
        cex, cron::detail::masks_of(cex), w);
    EXPECT_EQ(found ? textOf(w) : "none", c.expected);
  }
}

// 1969-12-31 23:59:59 is -1, so the way back must round towards the earlier day for negative
// seconds.
TEST(CronCalendar, LocalSecondsRoundTrip) {
  for (const char* text : {"1970-01-01 00:00:00", "1969-12-31 23:59:59",
                           "2000-02-29 12:34:56", "2099-12-31 23:59:59"}) {
    SCOPED_TRACE(text);
    const std::int64_t local = cron::detail::to_local_seconds(wallOf(text));
    EXPECT_EQ(textOf(cron::detail::from_local_seconds(local)), text);
  }
  // A round trip would still pass if both directions shared the same shift; this fixes the origin:
  // one day of 86400 seconds plus 1.
  EXPECT_EQ(cron::detail::to_local_seconds(wallOf("1970-01-02 00:00:01")),
            86401);
}

}  // namespace
