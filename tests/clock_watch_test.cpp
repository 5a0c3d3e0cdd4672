// The clock-step comparison and the count of folded due times.
#include "clock_watch.h"

#include <cstdint>
#include <ctime>
#include <random>

#include <gtest/gtest.h>

#include "cron.h"

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct StepCase {
  const char* label;
  std::int64_t bootElapsedNs;
  std::int64_t wallElapsedNs;
  std::int64_t step;
};

// Boot clock 1000 s at the start; the wall clock in 2026.
constexpr ClockReading kStart{.wallNs = 1'798'000'000 * kSecond,
                              .bootNs = 1000 * kSecond};

constexpr StepCase kStepCases[] = {
    {.label = "in step",
     .bootElapsedNs = kSecond,
     .wallElapsedNs = kSecond,
     .step = 0},
    {.label = "a second ahead is noise",
     .bootElapsedNs = kSecond,
     .wallElapsedNs = 2 * kSecond,
     .step = 0},
    {.label = "just over a second ahead",
     .bootElapsedNs = kSecond,
     .wallElapsedNs = 2 * kSecond + 2'000'000,
     .step = 1},
    {.label = "an hour back",
     .bootElapsedNs = kSecond,
     .wallElapsedNs = kSecond - 3600 * kSecond,
     .step = -3600},
    {.label = "two hours forward",
     .bootElapsedNs = 500'000'000,
     .wallElapsedNs = 500'000'000 + 7200 * kSecond,
     .step = 7200},
    {.label = "rounded to the nearest second",
     .bootElapsedNs = kSecond,
     .wallElapsedNs = kSecond - 2'600'000'000,
     .step = -3},
    // An idle hour with the wall clock slewed at 500 ppm: 1.8 s, no step.
    {.label = "slew over an idle hour",
     .bootElapsedNs = 3600 * kSecond,
     .wallElapsedNs = 3600 * kSecond + 1'800'000'000,
     .step = 0},
    {.label = "a suspend is no step (boot clock counts it)",
     .bootElapsedNs = 86400 * kSecond,
     .wallElapsedNs = 86400 * kSecond,
     .step = 0},
};

TEST(ClockStepDetector, MatchesTable) {
  for (const StepCase& c : kStepCases) {
    SCOPED_TRACE(c.label);
    ClockStepDetector detector(kStart);
    EXPECT_EQ(detector.check({.wallNs = kStart.wallNs + c.wallElapsedNs,
                              .bootNs = kStart.bootNs + c.bootElapsedNs}),
              c.step);
  }
}

TEST(ClockStepDetector, EachCheckIsTheNextOnesReference) {
  ClockStepDetector detector(kStart);
  ClockReading now = kStart;
  now.bootNs += kSecond;
  now.wallNs += kSecond - 3600 * kSecond;
  EXPECT_EQ(detector.check(now), -3600);
  // The step is reported once; the clocks keep pace from there.
  now.bootNs += kSecond;
  now.wallNs += kSecond;
  EXPECT_EQ(detector.check(now), 0);
  // Many small lags, each under a second, never add up to a step.
  for (int i = 0; i < 10; ++i) {
    now.bootNs += kSecond;
    now.wallNs += kSecond / 2;
    EXPECT_EQ(detector.check(now), 0) << i;
  }
}

TEST(ClockStepDetector, TheRealClocksKeepPace) {
  ClockStepDetector detector(readClocks());
  EXPECT_EQ(detector.check(readClocks()), 0);
}

struct FoldCase {
  const char* cron;
  std::time_t first;  // seconds after 2026-03-10 12:00:00 UTC
  std::time_t until;
  std::size_t cap;
  std::size_t count;
};

constexpr std::time_t kNoon = 1'773'144'000;  // 2026-03-10 12:00:00 UTC

constexpr FoldCase kFoldCases[] = {
    {.cron = "* * * * * *", .first = 0, .until = 0, .cap = 100, .count = 1},
    {.cron = "* * * * * *", .first = 0, .until = 1, .cap = 100, .count = 2},
    {.cron = "* * * * * *", .first = 0, .until = 59, .cap = 100, .count = 60},
    {.cron = "*/15 * * * * *", .first = 0, .until = 59, .cap = 100, .count = 4},
    {.cron = "0 * * * * *",
     .first = 0,
     .until = 7200,
     .cap = 1000,
     .count = 121},
    {.cron = "0 0 * * * *", .first = 0, .until = 7199, .cap = 100, .count = 2},
    // The count stops one past the cap: "more than cap".
    {.cron = "* * * * * *",
     .first = 0,
     .until = 86400,
     .cap = 10000,
     .count = 10001},
    {.cron = "* * * * * *", .first = 5, .until = 4, .cap = 100, .count = 0},
};

TEST(CountDueTimes, MatchesTable) {
  const cron::time_zone utc = *cron::load_zone("UTC");
  for (const FoldCase& c : kFoldCases) {
    SCOPED_TRACE(testing::Message() << c.cron << " until +" << c.until);
    EXPECT_EQ(countDueTimes(cron::make_cron(c.cron), utc, kNoon + c.first,
                            kNoon + c.until, c.cap),
              c.count);
  }
}

// Through the repeated autumn hour in New York an every-minute job has 120
// due times in two real hours; a job at 01:30 has one.
TEST(CountDueTimes, FollowsTheRepeatedHour) {
  const cron::time_zone york = *cron::load_zone("America/New_York");
  const std::time_t oneEdt = 1'793'509'200;  // 2026-11-01 01:00:00 -0400
  EXPECT_EQ(countDueTimes(cron::make_cron("0 * * * * *"), york, oneEdt,
                          oneEdt + 7199, 1000),
            120u);
  EXPECT_EQ(countDueTimes(cron::make_cron("0 30 1 * * *"), york, oneEdt + 1800,
                          oneEdt + 7199, 1000),
            1u);
}

}  // namespace

namespace {

// Ten jobs an hour behind spend the second's budget; the eleventh is
// counted only up to the lower cap, and the next second starts afresh.
TEST(FoldCounter, SpendsABoundedBudgetEachSecond) {
  const cron::time_zone utc = *cron::load_zone("UTC");
  const cron::cronexpr everySecond = cron::make_cron("* * * * * *");
  FoldCounter counter;
  const std::time_t now = kNoon + 86400;
  for (std::time_t behind = 0; behind < 10; ++behind) {
    const FoldCounter::Folded folded =
        counter.count(everySecond, "", utc, kNoon + behind, now);
    EXPECT_EQ(folded.runs, FoldCounter::kCap);
    EXPECT_TRUE(folded.more);
  }
  const FoldCounter::Folded spent =
      counter.count(everySecond, "", utc, kNoon + 10, now);
  EXPECT_EQ(spent.runs, FoldCounter::kSpentCap);
  EXPECT_TRUE(spent.more);
  // Exact counts below the lower cap stay exact.
  const FoldCounter::Folded small =
      counter.count(everySecond, "", utc, now - 4, now);
  EXPECT_EQ(small.runs, 5u);
  EXPECT_FALSE(small.more);
  const FoldCounter::Folded fresh =
      counter.count(everySecond, "", utc, kNoon + 10, now + 1);
  EXPECT_EQ(fresh.runs, FoldCounter::kCap);
}

// Jobs that share an expression, zone and missed time share the count.
TEST(FoldCounter, SharesTheCountOfTheSameExpressionAndZone) {
  const cron::time_zone utc = *cron::load_zone("UTC");
  const cron::time_zone york = *cron::load_zone("America/New_York");
  const cron::cronexpr daily = cron::make_cron("0 0 0 * * *");
  FoldCounter counter;
  const std::time_t now = kNoon + 3 * 86400;
  EXPECT_EQ(counter.count(daily, "UTC", utc, kNoon + 43200, now).runs, 3u);
  EXPECT_EQ(counter.count(daily, "UTC", utc, kNoon + 43200, now).runs, 3u);
  // Another zone is another count: the missed time itself, then midnight
  // in New York (04:00 UTC in March) on each of the three days.
  EXPECT_EQ(
      counter.count(daily, "America/New_York", york, kNoon + 43200, now).runs,
      4u);
}

}  // namespace

namespace {

// Random walks of the two clocks: the boot clock moves by up to ten
// seconds a check, the wall clock with it plus an NTP-like slew of up to
// 400 ppm, and now and then a step of whole seconds. Every step is reported
// once, exactly, at the check after it; nothing else is ever reported.
TEST(ClockStepDetector, ReportsExactlyTheStepsOfRandomWalks) {
  std::mt19937_64 random(20261101);
  std::uniform_int_distribution<std::int64_t> advance(0, 10 * kSecond);
  std::uniform_int_distribution<std::int64_t> ppm(-400, 400);
  std::uniform_int_distribution<std::int64_t> stepSeconds(2, 200000);
  std::bernoulli_distribution stepNow(0.05);
  std::bernoulli_distribution back(0.5);
  for (int walk = 0; walk < 200; ++walk) {
    ClockReading now = kStart;
    ClockStepDetector detector(now);
    for (int check = 0; check < 200; ++check) {
      const std::int64_t elapsed = advance(random);
      std::int64_t expected = 0;
      now.bootNs += elapsed;
      now.wallNs += elapsed + elapsed / 1'000'000 * ppm(random);
      if (stepNow(random)) {
        expected = back(random) ? -stepSeconds(random) : stepSeconds(random);
        now.wallNs += expected * kSecond;
      }
      ASSERT_EQ(detector.check(now), expected)
          << "walk " << walk << " check " << check;
    }
  }
}

}  // namespace
