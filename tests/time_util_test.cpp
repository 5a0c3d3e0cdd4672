/*
 * Checks how durations and instants become text: short durations with a fitting unit, local date
 * and clock forms, and ISO 8601 with the zone's offset. Expected texts are fixed strings, so the
 * tests that print local time first pin the zone with a scoped object. Zone and locale belong to
 * the whole process, so a test that changes them has to put them back before the next one runs.
 */
#include "time_util.h"

#include <clocale>
#include <cmath>
#include <locale>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testutil::ScopedTimeZone;
using timeutil::TimePoint;

// The unit is chosen before rounding, which gives texts that look one step too large: 0.99996 is
// below 1 s, so it prints as 999.96 ms rounded to "1000.0 ms". From 60 s on, the seconds are cut
// rather than rounded (125.9 gives "2m 5s"), and minutes do not roll over into hours.
struct DurationCase {
  double seconds;
  const char* expected;
};

// The thresholds apply to the exact value, not to the printed one.
constexpr DurationCase kDurationCases[] = {
    {-1.0, "n/a"},          {-0.0001, "n/a"},      {0.0, "<1 ms"},
    {0.0005, "<1 ms"},      {0.000999, "<1 ms"},   {0.001, "1.0 ms"},
    {0.0123, "12.3 ms"},    {0.5, "500.0 ms"},     {0.99996, "1000.0 ms"},
    {1.0, "1.00 s"},        {1.5, "1.50 s"},       {59.996, "60.00 s"},
    {59.999999, "60.00 s"}, {60.0, "1m 0s"},       {125.9, "2m 5s"},
    {3725.0, "62m 5s"},     {86400.0, "1440m 0s"},
};

TEST(FormatDuration, MatchesTable) {
  for (const DurationCase& c : kDurationCases) {
    SCOPED_TRACE(testing::Message() << "seconds=" << c.seconds);
    EXPECT_EQ(timeutil::formatDuration(c.seconds), c.expected);
  }
}

// NaN compares false with everything, so a plain test for a negative value would let it through.
TEST(FormatDuration, NotANumberIsNotAvailable) {
  EXPECT_EQ(timeutil::formatDuration(std::nan("")), "n/a");
}

TEST(FormatDuration, IgnoresTheProcessLocale) {
  // German writes a decimal comma; the classic point must be used anyway.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // A failed setlocale leaves the locale as it was, so skipping here needs no restore.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  }
  std::locale::global(std::locale(""));
  EXPECT_EQ(timeutil::formatDuration(1.5), "1.50 s");
  EXPECT_EQ(timeutil::formatDuration(0.0123), "12.3 ms");
  // The order matters: installing the classic C++ locale also sets the C locale to "C", so the
  // saved C locale has to be put back last.
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(FormatDateTime, FormatsLocalTimeWithAndWithoutMillis) {
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(timeutil::formatDateTime(0), "1970-01-01 00:00:00");
  const TimePoint t = TimePoint(seconds(1741529000)) + milliseconds(45);
  EXPECT_EQ(timeutil::formatDateTime(t, false), "2025-03-09 14:03:20");
  EXPECT_EQ(timeutil::formatDateTime(t, true), "2025-03-09 14:03:20.045");
  EXPECT_EQ(timeutil::formatClock(t, true), "14:03:20.045");
  EXPECT_EQ(timeutil::formatClock(t, false), "14:03:20");
}

TEST(FormatDateTime, MillisAreThreeDigitsAndTruncated) {
  ScopedTimeZone zone("UTC");
  // One minute after the epoch, so the clock reads 00:01:00 in UTC.
  const TimePoint base(seconds(60));
  EXPECT_EQ(timeutil::formatClock(base, true), "00:01:00.000");
  EXPECT_EQ(timeutil::formatClock(base + milliseconds(5), true),
            "00:01:00.005");
  // Rounding 999.999999 ms would give 1000, which needs a fourth digit or a carry into the
  // seconds.
  EXPECT_EQ(timeutil::formatClock(base + nanoseconds(999'999'999), true),
            "00:01:00.999");
  // Before the epoch the milliseconds still count up within their second.
  EXPECT_EQ(timeutil::formatClock(TimePoint(milliseconds(-1)), true),
            "23:59:59.999");
}

// One instant on each side of the daylight rule: the epoch is five hours behind UTC and lands on
// the previous day, the July one is four hours behind.
TEST(FormatDateTime, UsesTheLocalZone) {
  ScopedTimeZone zone("America/New_York");
  EXPECT_EQ(timeutil::formatDateTime(0), "1969-12-31 19:00:00");
  // 2026-07-01 12:00:00 UTC is daylight time in New York.
  EXPECT_EQ(timeutil::formatDateTime(1782907200), "2026-07-01 08:00:00");
  const std::tm tm = timeutil::localTime(1782907200);
  EXPECT_EQ(tm.tm_hour, 8);
  EXPECT_EQ(tm.tm_isdst, 1);
}

}  // namespace

namespace {

// The POSIX rules carry their own offsets and changeover dates, so apart from the code under test
// these rows need no installed zone database. Their sign is the reverse of ISO 8601: "CET-1" is
// east of Greenwich and prints +01:00, "EST5" prints -05:00.
TEST(FormatIso8601, WritesLocalTimeWithItsOffset) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    int millis;
    bool withMillis;
    const char* expected;
  };
  // 2026-12-22 08:15:00 UTC, and a summer instant for the daylight rules.
  constexpr std::int64_t kWinter = 1797927300;
  constexpr std::int64_t kSummer = 1784708100;  // 2026-07-22 08:15:00 UTC
  // The row with 999 ms and no millisecond output shows that the fraction is dropped, not rounded
  // up into the next second.
  const Case kCases[] = {
      {.zone = "UTC",
       .seconds = kWinter,
       .millis = 0,
       .withMillis = false,
       .expected = "2026-12-22T08:15:00+00:00"},
      {.zone = "CET-1CEST,M3.5.0,M10.5.0/3",
       .seconds = kWinter,
       .millis = 123,
       .withMillis = true,
       .expected = "2026-12-22T09:15:00.123+01:00"},
      {.zone = "CET-1CEST,M3.5.0,M10.5.0/3",
       .seconds = kSummer,
       .millis = 5,
       .withMillis = true,
       .expected = "2026-07-22T10:15:00.005+02:00"},
      {.zone = "EST5EDT,M3.2.0,M11.1.0",
       .seconds = kWinter,
       .millis = 999,
       .withMillis = false,
       .expected = "2026-12-22T03:15:00-05:00"},
      {.zone = "<+0530>-5:30",
       .seconds = kWinter,
       .millis = 0,
       .withMillis = false,
       .expected = "2026-12-22T13:45:00+05:30"},
      // A local mean time offset keeps its seconds.
      {.zone = "<LMT>-0:19:32",
       .seconds = 0,
       .millis = 0,
       .withMillis = false,
       .expected = "1970-01-01T00:19:32+00:19:32"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.seconds);
    // Declared inside the loop, so the previous zone is back before the next row sets its own.
    ScopedTimeZone zone(c.zone);
    const TimePoint time =
        TimePoint(seconds(c.seconds)) + milliseconds(c.millis);
    EXPECT_EQ(timeutil::formatIso8601(time, c.withMillis), c.expected);
    // The overload for whole seconds can only match rows that neither have nor print milliseconds.
    if (c.millis == 0 && !c.withMillis) {
      EXPECT_EQ(timeutil::formatIso8601(c.seconds), c.expected);
    }
  }
}

}  // namespace
