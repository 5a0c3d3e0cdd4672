/*
 * Checks the next run time that cron_next gives for an expression and a starting instant. Table
 * rows turn local times into instants, run the search in the local zone or a job's zone, and
 * compare the result as text. The other tests cover a repeated hour, empty expressions and
 * instants far outside the calendar.
 */
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cron.h"
#include "cron_fixtures.h"
#include "cron_next_cases.h"
#include "test_util.h"

namespace {

using crontest::instantOf;
using crontest::kNewYork;
using crontest::kNextCases;
using crontest::kUtc;
using crontest::NextCase;
using crontest::textOf;

TEST(CronNext, MatchesTable) {
  for (const NextCase& c : kNextCases) {
    SCOPED_TRACE(testing::Message()
                 << c.zone << " '" << c.expression << "' from " << c.start
                 << (c.jobZone != nullptr ? " in " : "")
                 << (c.jobZone != nullptr ? c.jobZone : ""));
    // Set first, because instantOf and textOf both work in the process's local zone.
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
      // The result is still printed in the local zone, so the expected text carries that zone's
      // offset, not the job zone's.
      EXPECT_EQ(textOf(cron::cron_next(cex, instantOf(c.start), *jobZone)),
                c.expected);
    }
  }
}

TEST(CronNext, RepeatedTimeDoesNotDependOnEarlierQueries) {
  testutil::ScopedTimeZone zone(kNewYork);
  const cron::cronexpr cex = cron::make_cron("0 30 1 * * *");
  // Clocks go back from 02:00 to 01:00 on this day, so 01:10 occurs twice, an hour apart.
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
  // Month 6 is July, which leaves daylight time behind, and month 0 is January, which leaves
  // standard time.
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
    // 01:30 was already shown at -0400, so the second pass must not run it again.
    EXPECT_EQ(textOf(cron::cron_next(cex, secondPass)),
              "2026-11-02 01:30:00 -0500");
  }
}

TEST(CronNext, RefusesAnEmptyExpression) {
  testutil::expectThrowMessage<cron::bad_cronexpr>(
      [] { cron::cron_next(cron::cronexpr{}, 0); },
      "Invalid empty cron expression");
  // One field without values is enough for a refusal, even with the others filled.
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
  // About 31 million years back still converts to a calendar date, so the search moves up to the
  // start of 1970, which is 0 in UTC.
  EXPECT_EQ(cron::cron_next(cex, -1'000'000'000'000'000), 0);
}

}  // namespace
