#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cron.h"
#include "cron_fixtures.h"
#include "test_util.h"

namespace {

using crontest::instantOf;
using crontest::textOf;

struct NextCase {
  const char* zone;  // TZ: the zone of start and expected
  const char* expression;
  const char* start;     // local; with an offset where the time repeats
  const char* expected;  // local with offset, or "-1"
  const char* jobZone = nullptr;  // the zone the expression is read in, if
                                  // not the local one
};

constexpr const char* kUtc = "UTC";
constexpr const char* kNewYork = "America/New_York";
constexpr const char* kBerlin = "Europe/Berlin";
constexpr const char* kLordHowe = "Australia/Lord_Howe";
constexpr const char* kTokyo = "Asia/Tokyo";
// Rule strings that only the C library reads. Three-hour daylight saving: a
// repeated stretch longer than two hours.
constexpr const char* kLongShift = "XST6XDT3,M3.2.0/2,M11.1.0/2";
constexpr const char* kEasternRules = "EST5EDT,M3.2.0,M11.1.0";

const NextCase kNextCases[] = {
    // Plain fields; each result is the earliest allowed time after the start.
    {kUtc, "*/15 * * * * *", "2026-05-05 12:00:00",
     "2026-05-05 12:00:15 +0000"},
    {kUtc, "*/15 * * * * *", "2026-05-05 12:00:14",
     "2026-05-05 12:00:15 +0000"},
    {kUtc, "*/15 * * * * *", "2026-05-05 12:00:59",
     "2026-05-05 12:01:00 +0000"},
    {kUtc, "0 0 12 * * *", "2026-05-05 11:59:59", "2026-05-05 12:00:00 +0000"},
    {kUtc, "0 0 12 * * *", "2026-05-05 12:00:00", "2026-05-06 12:00:00 +0000"},
    {kUtc, "0,30 20 * * * *", "2026-05-05 10:15:29",
     "2026-05-05 10:20:00 +0000"},
    {kUtc, "* * * * * *", "2026-12-31 23:59:59", "2027-01-01 00:00:00 +0000"},
    {kUtc, "59 59 23 31 12 *", "2026-05-05 00:00:00",
     "2026-12-31 23:59:59 +0000"},
    // L, LW, nW, nL, n#k.
    {kUtc, "0 0 0 L * ?", "2028-02-10 00:00:00", "2028-02-29 00:00:00 +0000"},
    {kUtc, "0 0 0 L * ?", "2028-02-29 00:00:00", "2028-03-31 00:00:00 +0000"},
    {kUtc, "0 0 0 L 2 ?", "2026-01-01 00:00:00", "2026-02-28 00:00:00 +0000"},
    {kUtc, "0 0 0 LW * ?", "2026-05-01 00:00:00", "2026-05-29 00:00:00 +0000"},
    {kUtc, "0 0 0 LW * ?", "2026-01-01 00:00:00", "2026-01-30 00:00:00 +0000"},
    {kUtc, "0 0 0 15W * ?", "2026-08-01 00:00:00", "2026-08-14 00:00:00 +0000"},
    {kUtc, "0 0 0 15W * ?", "2026-11-01 00:00:00", "2026-11-16 00:00:00 +0000"},
    {kUtc, "0 0 0 1W * ?", "2026-07-31 12:00:00", "2026-08-03 00:00:00 +0000"},
    {kUtc, "0 0 0 31W * ?", "2026-04-01 00:00:00", "2026-05-29 00:00:00 +0000"},
    {kUtc, "0 0 0 28W 2 ?", "2026-01-01 00:00:00", "2026-02-27 00:00:00 +0000"},
    {kUtc, "30 15 10 ? * MON#1", "2026-06-06 10:15:29",
     "2026-07-06 10:15:30 +0000"},
    {kUtc, "0 0 12 ? * MON#2", "2026-01-01 00:00:00",
     "2026-01-12 12:00:00 +0000"},
    {kUtc, "0 0 0 ? * 5L", "2026-05-01 00:00:00", "2026-05-29 00:00:00 +0000"},
    {kUtc, "0 0 0 ? * 5L", "2026-05-29 00:00:00", "2026-06-26 00:00:00 +0000"},
    {kUtc, "0 0 0 ? * 1L", "2026-05-01 00:00:00", "2026-05-25 00:00:00 +0000"},
    // Day of month OR day of week when both are restricted.
    {kUtc, "0 0 0 1 * MON", "2026-05-02 00:00:00", "2026-05-04 00:00:00 +0000"},
    {kUtc, "0 0 0 1 * MON", "2026-07-28 00:00:00", "2026-08-01 00:00:00 +0000"},
    {kUtc, "0 0 0 1 * *", "2026-05-02 00:00:00", "2026-06-01 00:00:00 +0000"},
    {kUtc, "0 0 0 ? * MON", "2026-07-28 00:00:00", "2026-08-03 00:00:00 +0000"},
    {kUtc, "0 0 0 L * MON", "2026-05-26 00:00:00", "2026-05-31 00:00:00 +0000"},
    // Years and the end of 2099.
    {kUtc, "0 0 0 29 2 *", "2026-03-01 00:00:00", "2028-02-29 00:00:00 +0000"},
    {kUtc, "0 0 0 29 2 *", "2097-03-01 00:00:00", "-1"},
    {kUtc, "0 0 0 ? 2 FRI#5", "2026-03-01 00:00:00",
     "2036-02-29 00:00:00 +0000"},
    {kUtc, "0 0 0 1 1 * 2030", "2026-03-01 00:00:00",
     "2030-01-01 00:00:00 +0000"},
    {kUtc, "0 0 0 * * * 2020", "2026-03-01 00:00:00", "-1"},
    {kUtc, "0 0 0 1 1 * 2028,2031", "2028-01-01 00:00:00",
     "2031-01-01 00:00:00 +0000"},
    {kUtc, "59 59 23 31 12 * 2099", "2099-12-31 23:59:58",
     "2099-12-31 23:59:59 +0000"},
    {kUtc, "59 59 23 31 12 * 2099", "2099-12-31 23:59:59", "-1"},
    {kUtc, "0 0 0 1 1 *", "2099-06-01 00:00:00", "-1"},
    {kUtc, "0 0 0 1 1 *", "1960-06-01 00:00:00", "1970-01-01 00:00:00 +0000"},
    // Spring forward: times in the gap never match; later times that day do.
    {kNewYork, "0 30 2 * * *", "2026-03-08 00:00:00",
     "2026-03-09 02:30:00 -0400"},
    {kNewYork, "0 0 2,3 * * *", "2026-03-08 01:00:00",
     "2026-03-08 03:00:00 -0400"},
    {kNewYork, "0 * * * * *", "2026-03-08 01:59:30",
     "2026-03-08 03:00:00 -0400"},
    {kNewYork, "* * * * * *", "2026-03-08 01:59:59",
     "2026-03-08 03:00:00 -0400"},
    {kNewYork, "0 15,45 1-3 * * *", "2026-03-08 01:50:00",
     "2026-03-08 03:15:00 -0400"},
    {kNewYork, "0 0 12 ? * SUN", "2026-03-01 12:00:00",
     "2026-03-08 12:00:00 -0400"},
    // Fall back, hour field tied to particular hours: a repeated time runs
    // at its first instant only, and a start in the second pass skips the
    // rest of it.
    {kNewYork, "0 30 1 * * *", "2026-11-01 00:00:00",
     "2026-11-01 01:30:00 -0400"},
    {kNewYork, "0 30 1 * * *", "2026-11-01 01:10:00 -0400",
     "2026-11-01 01:30:00 -0400"},
    {kNewYork, "0 30 1 * * *", "2026-11-01 01:30:00 -0400",
     "2026-11-02 01:30:00 -0500"},
    {kNewYork, "0 30 1 * * *", "2026-11-01 01:10:00 -0500",
     "2026-11-02 01:30:00 -0500"},
    {kNewYork, "0 0/20 1-2 * * *", "2026-11-01 01:50:00 -0400",
     "2026-11-01 02:00:00 -0500"},
    {kNewYork, "0 0/20 1-2 * * *", "2026-11-01 01:05:00 -0500",
     "2026-11-01 02:00:00 -0500"},
    // Fall back, every hour allowed: both passes run, evenly spaced.
    {kNewYork, "*/15 * * * * *", "2026-11-01 00:59:59",
     "2026-11-01 01:00:00 -0400"},
    {kNewYork, "*/15 * * * * *", "2026-11-01 01:59:50 -0400",
     "2026-11-01 01:00:00 -0500"},
    {kNewYork, "*/15 * * * * *", "2026-11-01 01:30:07 -0500",
     "2026-11-01 01:30:15 -0500"},
    {kNewYork, "*/15 * * * * *", "2026-11-01 01:59:50 -0500",
     "2026-11-01 02:00:00 -0500"},
    {kNewYork, "0 */5 * * * *", "2026-11-01 00:58:00",
     "2026-11-01 01:00:00 -0400"},
    {kNewYork, "0 */5 * * * *", "2026-11-01 01:02:00 -0400",
     "2026-11-01 01:05:00 -0400"},
    {kNewYork, "0 */5 * * * *", "2026-11-01 01:57:00 -0400",
     "2026-11-01 01:00:00 -0500"},
    {kNewYork, "0 */5 * * * *", "2026-11-01 01:57:00 -0500",
     "2026-11-01 02:00:00 -0500"},
    {kNewYork, "0 0 * * * *", "2026-11-01 00:30:00",
     "2026-11-01 01:00:00 -0400"},
    {kNewYork, "0 0 * * * *", "2026-11-01 01:00:00 -0400",
     "2026-11-01 01:00:00 -0500"},
    {kNewYork, "0 0 * * * *", "2026-11-01 01:00:00 -0500",
     "2026-11-01 02:00:00 -0500"},
    {kNewYork, "* * * * * *", "2026-11-01 01:59:59 -0400",
     "2026-11-01 01:00:00 -0500"},
    {kNewYork, "* * * * * *", "2026-11-01 01:00:00 -0500",
     "2026-11-01 01:00:01 -0500"},
    {kNewYork, "0 */20 * * * *", "2026-11-01 01:40:00 -0400",
     "2026-11-01 01:00:00 -0500"},
    {kNewYork, "0 0 0 * * *", "2026-11-01 00:00:00",
     "2026-11-02 00:00:00 -0500"},
    {kBerlin, "0 30 2 * * *", "2026-03-29 00:00:00",
     "2026-03-30 02:30:00 +0200"},
    {kBerlin, "0 0 2,3 * * *", "2026-03-29 01:00:00",
     "2026-03-29 03:00:00 +0200"},
    {kBerlin, "0 30 2 * * *", "2026-10-25 00:00:00",
     "2026-10-25 02:30:00 +0200"},
    {kBerlin, "0 30 2 * * *", "2026-10-25 02:10:00 +0100",
     "2026-10-26 02:30:00 +0100"},
    {kBerlin, "0 0/20 2 * * *", "2026-10-25 02:45:00 +0200",
     "2026-10-26 02:00:00 +0100"},
    {kBerlin, "0 30 1 * * *", "2026-10-25 01:40:00",
     "2026-10-26 01:30:00 +0100"},
    {kBerlin, "*/15 * * * * *", "2026-10-25 01:59:59",
     "2026-10-25 02:00:00 +0200"},
    {kBerlin, "*/15 * * * * *", "2026-10-25 02:59:50 +0200",
     "2026-10-25 02:00:00 +0100"},
    {kBerlin, "*/15 * * * * *", "2026-10-25 02:59:50 +0100",
     "2026-10-25 03:00:00 +0100"},
    {kBerlin, "0 */5 * * * *", "2026-10-25 02:31:00 +0200",
     "2026-10-25 02:35:00 +0200"},
    {kBerlin, "0 */5 * * * *", "2026-10-25 02:56:00 +0200",
     "2026-10-25 02:00:00 +0100"},
    {kBerlin, "0 */5 * * * *", "2026-10-25 02:31:00 +0100",
     "2026-10-25 02:35:00 +0100"},
    {kBerlin, "0 0 * * * *", "2026-10-25 01:30:00",
     "2026-10-25 02:00:00 +0200"},
    {kBerlin, "0 0 * * * *", "2026-10-25 02:30:00 +0200",
     "2026-10-25 02:00:00 +0100"},
    {kBerlin, "0 0 * * * *", "2026-10-25 02:00:00 +0100",
     "2026-10-25 03:00:00 +0100"},
    {kBerlin, "0 0 0 L * ?", "2026-03-01 00:00:00",
     "2026-03-31 00:00:00 +0200"},
    // Lord Howe moves its clocks by 30 minutes.
    {kLordHowe, "0 15 2 * * *", "2026-10-04 00:00:00",
     "2026-10-05 02:15:00 +1100"},
    {kLordHowe, "0 */15 2 * * *", "2026-10-04 01:59:00",
     "2026-10-04 02:30:00 +1100"},
    {kLordHowe, "0 45 1 * * *", "2026-04-05 00:00:00",
     "2026-04-05 01:45:00 +1100"},
    {kLordHowe, "0 45 1 * * *", "2026-04-05 01:50:00 +1030",
     "2026-04-06 01:45:00 +1030"},
    {kLordHowe, "0 45 1 * * *", "2026-04-05 01:40:00 +1030",
     "2026-04-06 01:45:00 +1030"},
    {kLordHowe, "0 30 1 * * *", "2026-04-05 00:00:00",
     "2026-04-05 01:30:00 +1100"},
    {kLordHowe, "0 30 1 * * *", "2026-04-05 01:30:00 +1100",
     "2026-04-06 01:30:00 +1030"},
    {kLordHowe, "0 30 1 * * *", "2026-04-05 01:40:00 +1030",
     "2026-04-06 01:30:00 +1030"},
    {kLordHowe, "*/15 * * * * *", "2026-04-05 01:29:59",
     "2026-04-05 01:30:00 +1100"},
    {kLordHowe, "*/15 * * * * *", "2026-04-05 01:59:50 +1100",
     "2026-04-05 01:30:00 +1030"},
    {kLordHowe, "*/15 * * * * *", "2026-04-05 01:59:50 +1030",
     "2026-04-05 02:00:00 +1030"},
    {kLordHowe, "0 */5 * * * *", "2026-04-05 01:56:00 +1100",
     "2026-04-05 01:30:00 +1030"},
    {kLordHowe, "0 */5 * * * *", "2026-04-05 01:31:00 +1030",
     "2026-04-05 01:35:00 +1030"},
    {kLordHowe, "0 */10 * * * *", "2026-04-05 01:55:00 +1100",
     "2026-04-05 01:30:00 +1030"},
    // No whole hour inside the repeated half hour.
    {kLordHowe, "0 0 * * * *", "2026-04-05 00:30:00",
     "2026-04-05 01:00:00 +1100"},
    {kLordHowe, "0 0 * * * *", "2026-04-05 01:40:00 +1100",
     "2026-04-05 02:00:00 +1030"},
    {kLordHowe, "0 0 * * * *", "2026-04-05 01:40:00 +1030",
     "2026-04-05 02:00:00 +1030"},
    // A three-hour repeated stretch: a start in its second pass skips all
    // of it, however long (no run ever gets lost to a retry limit).
    {kLongShift, "0 30 0 * * *", "2026-10-31 23:00:00 -0600",
     "2026-11-02 00:30:00 -0600"},
    {kLongShift, "0 30 1 * * *", "2026-10-31 23:00:00 -0600",
     "2026-11-02 01:30:00 -0600"},
    {kLongShift, "0 0 * * * *", "2026-11-01 01:30:00 -0300",
     "2026-10-31 23:00:00 -0600"},
    {kLongShift, "0 0 3,5 * * *", "2026-03-08 00:00:00",
     "2026-03-08 05:00:00 -0300"},
    // The same rules for a rule string as for the zone file.
    {kEasternRules, "0 30 2 * * *", "2026-03-08 00:00:00",
     "2026-03-09 02:30:00 -0400"},
    {kEasternRules, "0 30 1 * * *", "2026-11-01 01:10:00 -0500",
     "2026-11-02 01:30:00 -0500"},
    {kEasternRules, "0 */5 * * * *", "2026-11-01 01:57:00 -0400",
     "2026-11-01 01:00:00 -0500"},
    {kEasternRules, "*/15 * * * * *", "2026-11-01 01:59:50 -0500",
     "2026-11-01 02:00:00 -0500"},
    // A job zone other than the local one: start and result stay local.
    {.zone = kUtc,
     .expression = "0 0 9 * * *",
     .start = "2026-05-05 12:00:00",
     .expected = "2026-05-06 00:00:00 +0000",
     .jobZone = kTokyo},
    {.zone = kEasternRules,
     .expression = "0 0 9 * * *",
     .start = "2026-07-01 00:00:00",
     .expected = "2026-07-01 20:00:00 -0400",
     .jobZone = kTokyo},
    {.zone = kLordHowe,
     .expression = "0 0 0 * * *",
     .start = "2026-04-05 01:45:00 +1030",
     .expected = "2026-04-05 10:30:00 +1030",
     .jobZone = kUtc},
    // Berlin's changes seen from New York, whose own come earlier in
    // spring and later in autumn.
    {.zone = kNewYork,
     .expression = "0 0 9 * * *",
     .start = "2026-03-05 00:00:00",
     .expected = "2026-03-05 03:00:00 -0500",
     .jobZone = kBerlin},
    {.zone = kNewYork,
     .expression = "0 0 9 * * *",
     .start = "2026-03-10 00:00:00",
     .expected = "2026-03-10 04:00:00 -0400",
     .jobZone = kBerlin},
    {.zone = kNewYork,
     .expression = "0 0 9 * * *",
     .start = "2026-03-30 00:00:00",
     .expected = "2026-03-30 03:00:00 -0400",
     .jobZone = kBerlin},
    {.zone = kNewYork,
     .expression = "0 30 2 * * *",
     .start = "2026-03-28 12:00:00",
     .expected = "2026-03-29 20:30:00 -0400",
     .jobZone = kBerlin},
    {.zone = kNewYork,
     .expression = "0 30 2 * * *",
     .start = "2026-10-24 12:00:00",
     .expected = "2026-10-24 20:30:00 -0400",
     .jobZone = kBerlin},
    {.zone = kNewYork,
     .expression = "0 30 2 * * *",
     .start = "2026-10-24 20:30:00",
     .expected = "2026-10-25 21:30:00 -0400",
     .jobZone = kBerlin},
    {.zone = kNewYork,
     .expression = "0 */30 * * * *",
     .start = "2026-10-24 20:45:00",
     .expected = "2026-10-24 21:00:00 -0400",
     .jobZone = kBerlin},
    {.zone = kNewYork,
     .expression = "0 0 9 * * *",
     .start = "2026-10-30 00:00:00",
     .expected = "2026-10-30 04:00:00 -0400",
     .jobZone = kBerlin},
    {.zone = kNewYork,
     .expression = "0 0 9 * * *",
     .start = "2026-11-02 00:00:00",
     .expected = "2026-11-02 03:00:00 -0500",
     .jobZone = kBerlin},
    // And New York's autumn hour seen from Berlin.
    {.zone = kBerlin,
     .expression = "0 */20 * * * *",
     .start = "2026-11-01 06:40:00",
     .expected = "2026-11-01 07:00:00 +0100",
     .jobZone = kNewYork},
    {.zone = kBerlin,
     .expression = "0 30 1 * * *",
     .start = "2026-11-01 06:40:00",
     .expected = "2026-11-02 07:30:00 +0100",
     .jobZone = kNewYork},
};

TEST(CronNext, MatchesTable) {
  for (const NextCase& c : kNextCases) {
    SCOPED_TRACE(testing::Message()
                 << c.zone << " '" << c.expression << "' from " << c.start
                 << (c.jobZone != nullptr ? " in " : "")
                 << (c.jobZone != nullptr ? c.jobZone : ""));
    testutil::ScopedTimeZone zone(c.zone);
    const cron::cronexpr cex = cron::make_cron(c.expression);
    if (c.jobZone == nullptr) {
      EXPECT_EQ(textOf(cron::cron_next(cex, instantOf(c.start))), c.expected);
      // The local zone as a value gives the same.
      EXPECT_EQ(
          textOf(cron::cron_next(cex, instantOf(c.start), cron::local_zone())),
          c.expected);
    } else {
      const std::optional<cron::time_zone> jobZone = cron::load_zone(c.jobZone);
      ASSERT_TRUE(jobZone.has_value());
      EXPECT_EQ(textOf(cron::cron_next(cex, instantOf(c.start), *jobZone)),
                c.expected);
    }
  }
}

TEST(CronNext, RepeatedTimeDoesNotDependOnEarlierQueries) {
  testutil::ScopedTimeZone zone(kNewYork);
  const cron::cronexpr cex = cron::make_cron("0 30 1 * * *");
  const std::time_t firstPass = instantOf("2026-11-01 01:10:00 -0400");
  const std::time_t secondPass = instantOf("2026-11-01 01:10:00 -0500");
  // mktime with isdst -1 picks a repeated time by its previous call, so
  // make earlier calls leave each offset behind.
  const auto normalise = [](int month) {
    std::tm broken{};
    broken.tm_year = 126;
    broken.tm_mon = month;
    broken.tm_mday = 1;
    broken.tm_isdst = -1;
    std::mktime(&broken);
  };
  const std::vector<std::function<void()>> earlier = {
      [] {},
      [&] { normalise(6); },
      [&] { normalise(0); },
      [&] { cron::cron_next(cex, secondPass); },
      [&] { cron::cron_next(cex, firstPass); },
  };
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "after earlier call " << i);
    earlier[i]();
    EXPECT_EQ(textOf(cron::cron_next(cex, firstPass)),
              "2026-11-01 01:30:00 -0400");
    earlier[i]();
    EXPECT_EQ(textOf(cron::cron_next(cex, secondPass)),
              "2026-11-02 01:30:00 -0500");
  }
}

TEST(CronNext, RefusesAnEmptyExpression) {
  testutil::expectThrowMessage<cron::bad_cronexpr>(
      [] { cron::cron_next(cron::cronexpr{}, 0); },
      "Invalid empty cron expression");
  cron::cronexpr noHours = cron::make_cron("0 0 0 * * *");
  noHours.hours.reset();
  testutil::expectThrowMessage<cron::bad_cronexpr>(
      [&] { cron::cron_next(noHours, 0); }, "Invalid empty cron expression");
}

TEST(CronNext, InstantsOutsideTheCalendarGiveNoRunOrTheFirstYear) {
  testutil::ScopedTimeZone zone(kUtc);
  const cron::cronexpr cex = cron::make_cron("0 0 0 1 1 *");
  EXPECT_EQ(cron::cron_next(cex, std::numeric_limits<std::time_t>::max()), -1);
  EXPECT_EQ(cron::cron_next(cex, std::numeric_limits<std::time_t>::min()), -1);
  EXPECT_EQ(cron::cron_next(cex, -1'000'000'000'000'000), 0);
}

}  // namespace
