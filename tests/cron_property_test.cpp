// cron_next against a reference that walks instants one by one and applies
// the rule literally: the first instant after the start whose wall-clock time
// every field allows and that no earlier instant showed, or, when the hour
// field allows every hour, the first such instant whether shown before or not.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cron.h"
#include "cron_fixtures.h"
#include "test_util.h"

namespace {

using crontest::textOf;

// Reads the local fields as if they were UTC, which turns a wall-clock time into one comparable
// number. Both passes through a repeated hour give the same numbers, and that is how a second
// showing is recognised. timegm may rewrite its argument, hence the copy.
std::int64_t wallSeconds(const std::tm& broken) {
  std::tm copy = broken;
  return timegm(&copy);
}

// Months run from 1 to 12 here, unlike tm_mon, so callers add 1.
int monthLength(int year, int month) {
  static const int kLengths[] = {31, 28, 31, 30, 31, 30,
                                 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kLengths[month - 1];
}

// Judges the date alone; hours, minutes and seconds are left to referenceNext. The year must be
// range-checked first, since it becomes an unchecked index into a bitset that starts at 1970.
bool dayAllowed(const cron::cronexpr& cex, const std::tm& broken) {
  const int year = broken.tm_year + 1900;
  if (year < 1970 || year > 2099) return false;
  if (!cex.years[static_cast<std::size_t>(year - 1970)]) return false;
  if (!cex.months[static_cast<std::size_t>(broken.tm_mon)]) return false;
  const int day = broken.tm_mday;
  const int length = monthLength(year, broken.tm_mon + 1);
  // Derives the weekday of another day in the same month from the known one. The difference can be
  // negative, so the remainder is lifted back into 0-6: from Sunday the 31st to the 1st is -30,
  // -30 % 7 is -2, and adding 7 gives 5, a Friday.
  const auto weekdayOf = [&](int d) {
    return ((broken.tm_wday + d - day) % 7 + 7) % 7;
  };
  const auto isWeekend = [&](int d) {
    return weekdayOf(d) == 0 || weekdayOf(d) == 6;
  };
  const cron::day_of_month_options& dom = cex.dom_options;
  bool byDay = false;
  // Both flags together mean the last weekday of the month: if the 31st is a Sunday, the target
  // moves back to the 29th.
  if (dom.last_day && dom.nearest_weekday) {
    int target = length;
    while (isWeekend(target)) --target;
    byDay = day == target;
  } else if (dom.last_day) {
    byDay = day == length;
  } else if (dom.nearest_weekday) {
    // The weekday nearest to n without leaving the month.
    const int n = dom.nearest_day;
    // A Saturday moves to Friday and a Sunday to Monday, unless that leaves the month: Saturday
    // the 1st becomes Monday the 3rd, and Sunday the 31st becomes Friday the 29th. Both tests look
    // at n, not at the moved target. A month shorter than n has no match at all.
    int target = n;
    if (weekdayOf(n) == 6) target = n > 1 ? n - 1 : n + 2;
    if (weekdayOf(n) == 0) target = n < length ? n + 1 : n - 2;
    byDay = n <= length && day == target;
  } else {
    byDay = cex.days_of_month[static_cast<std::size_t>(day - 1)];
  }
  bool byWeekday = cex.days_of_week[static_cast<std::size_t>(broken.tm_wday)];
  // Days 1-7 hold the first occurrence of each weekday, 8-14 the second and so on: day 15 gives 14
  // / 7 + 1 = 3.
  if (cex.dow_options.nth != 0) {
    byWeekday = byWeekday && (day - 1) / 7 + 1 == cex.dow_options.nth;
  }
  // The last occurrence is the one with no same weekday a week later: in a 30-day month, days 24
  // to 30.
  if (cex.dow_options.last) byWeekday = byWeekday && day + 7 > length;
  // With both day fields restricted, a match in either is enough; otherwise both must agree.
  if (dom.restricted && cex.dow_options.restricted) return byDay || byWeekday;
  return byDay && byWeekday;
}

// When conclusive is false the walk reached the end of its window, and next says nothing. A
// conclusive -1 means the walk passed the year 2099, so no due time exists.
struct ReferenceResult {
  bool conclusive = false;
  std::time_t next = -1;
};

// Bounds the walk, so an expression that is due later than 45 days after the start is only checked
// for not being due sooner.
constexpr std::time_t kWindowSeconds = 45 * 86400;

// Walks instants from the start, skipping whole minutes or hours the fields
// refuse. That is safe because the clocks of the zones used here change only
// on an hour of the wall clock, at an instant on the half hour.
ReferenceResult referenceNext(const cron::cronexpr& cex, std::time_t start) {
  const auto wallAt = [](std::time_t instant, std::tm& broken) {
    localtime_r(&instant, &broken);
    return wallSeconds(broken);
  };
  std::tm broken{};
  // The latest wall-clock time shown so far: the start's, or one shown just
  // before the clocks went back within the last two hours.
  std::int64_t latestShown = wallAt(start, broken);
  // Probes the second before each half-hour mark. In New York at 01:10 EST, ten minutes after the
  // clocks went back, the probe at the change finds 01:59:59, so 01:30 counts as already shown.
  for (std::time_t change = start - start % 1800; change > start - 7200;
       change -= 1800) {
    latestShown = std::max(latestShown, wallAt(change - 1, broken));
  }
  const bool everyHour = cex.hours.all();
  for (std::time_t x = start + 1; x - start <= kWindowSeconds;) {
    const std::int64_t wall = wallAt(x, broken);
    if (broken.tm_year + 1900 > 2099) return {true, -1};
    std::int64_t step = 1;
    if (!dayAllowed(cex, broken) ||
        !cex.hours[static_cast<std::size_t>(broken.tm_hour)]) {
      // Jumps to the next full hour of the wall clock: at 10:20:30 the step is 3600 - 1200 - 30 =
      // 2370 seconds.
      step = 3600 - broken.tm_min * 60 - broken.tm_sec;
    } else if (!cex.minutes[static_cast<std::size_t>(broken.tm_min)]) {
      step = 60 - broken.tm_sec;
    } else if (cex.seconds[static_cast<std::size_t>(broken.tm_sec)]) {
      // A repeated wall-clock time is refused unless the hour field allows every hour; the walk
      // then goes on by one second.
      if (everyHour || wall > latestShown) return {true, x};
    }
    // Skipped seconds were shown too, so the last one passed over counts. Taking the maximum keeps
    // the mark from falling when the clocks go back.
    latestShown = std::max(latestShown, wall + step - 1);
    x += step;
  }
  return {};
}

// The engine's output for a seed is fixed by the C++ standard, and a plain remainder keeps the
// drawn numbers the same with any library, which the standard distributions do not promise. below
// needs a positive n; between includes both ends.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  int below(int n) {
    return static_cast<int>(engine_() % static_cast<std::uint64_t>(n));
  }
  int between(int low, int high) { return low + below(high - low + 1); }
  bool percent(int p) { return below(100) < p; }

 private:
  std::mt19937_64 engine_;
};

// The upper end b is drawn from a upwards, so ranges never run backwards.
std::string numericItem(Random& r, int low, int high) {
  const int a = r.between(low, high);
  const int b = r.between(a, high);
  switch (r.below(6)) {
    case 0:
      return "*";
    case 1:
      return std::to_string(a) + "-" + std::to_string(b);
    case 2:
      return "*/" + std::to_string(r.between(1, high - low + 1));
    case 3:
      return std::to_string(a) + "/" + std::to_string(r.between(1, 20));
    case 4:
      return std::to_string(a) + "-" + std::to_string(b) + "/" +
             std::to_string(r.between(1, 10));
    default:
      return std::to_string(a);
  }
}

std::string numericField(Random& r, int low, int high) {
  std::string text = numericItem(r, low, high);
  for (int more = r.percent(30) ? r.between(1, 2) : 0; more > 0; --more) {
    text += ',';
    text += numericItem(r, low, high);
  }
  return text;
}

// Serves for both seconds and minutes. Single values are frequent, which makes due times sparse
// enough for skipped and repeated hours to matter.
std::string secondsField(Random& r) {
  if (r.percent(40)) return std::to_string(r.between(0, 59));
  if (r.percent(20)) return "0";
  return numericField(r, 0, 59);
}

std::string hoursField(Random& r) {
  // Often the small hours, where the clocks change.
  if (r.percent(35)) return numericField(r, 0, 3);
  return numericField(r, 0, 23);
}

// A day such as 31W may name a day that some months lack, which exercises the months without a
// match.
std::string daysOfMonthField(Random& r) {
  switch (r.below(8)) {
    case 0:
      return "L";
    case 1:
      return "LW";
    case 2:
      return std::to_string(r.between(1, 31)) + "W";
    case 3:
      return "?";
    case 4:
    case 5:
      return "*";
    default:
      return numericField(r, 1, 31);
  }
}

// Name ranges start in January to June and end in July to December, so they always ascend. The
// mixed case checks that names are read regardless of case.
std::string monthsField(Random& r) {
  static const char* kNames[] = {"JAN", "feb", "Mar", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (r.percent(50)) return "*";
  if (r.percent(30)) {
    return std::string(kNames[r.below(6)]) + "-" + kNames[r.between(6, 11)];
  }
  return numericField(r, 1, 12);
}

std::string daysOfWeekField(Random& r) {
  static const char* kNames[] = {"SUN", "MON", "TUE", "WED",
                                 "THU", "FRI", "SAT"};
  const int day = r.between(0, 6);
  switch (r.below(9)) {
    case 0:
      return std::to_string(day) + "L";
    case 1:
      return std::string(kNames[day]) + "#" + std::to_string(r.between(1, 5));
    case 2:
      return "L";
    case 3:
      return std::string(kNames[r.below(3)]) + "-" + kNames[r.between(3, 6)];
    case 4:
    case 5:
      return "?";
    case 6:
      return "*";
    default:
      return numericField(r, 0, 6);
  }
}

// The year is optional, so it brings its own leading space and is empty in seven draws of ten.
// Ranges meet at 2030 and so cannot run backwards; a list may lie wholly before the start.
std::string yearsField(Random& r) {
  switch (r.below(10)) {
    case 0:
      return " *";
    case 1:
      return std::string(" ")
          .append(std::to_string(r.between(2020, 2030)))
          .append("-")
          .append(std::to_string(r.between(2030, 2036)));
    case 2:
      return std::string(" ")
          .append(std::to_string(r.between(2019, 2036)))
          .append(",")
          .append(std::to_string(r.between(2019, 2036)));
    default:
      return "";
  }
}

std::string randomExpression(Random& r) {
  return secondsField(r) + " " + secondsField(r) + " " + hoursField(r) + " " +
         daysOfMonthField(r) + " " + monthsField(r) + " " + daysOfWeekField(r) +
         yearsField(r);
}

// Instants around which the offset changes, to the hour, in 2020-2035.
std::vector<std::time_t> offsetChanges() {
  std::vector<std::time_t> changes;
  const std::time_t from = 1577836800;  // 2020-01-01 UTC
  const std::time_t to = 2051222400;    // 2035-01-01 UTC
  long previous = 0;
  // Samples hourly and records the first sample with a new offset, so the change itself lies
  // within the hour up to that instant. The first sample has nothing to compare with.
  for (std::time_t t = from; t < to; t += 3600) {
    std::tm broken{};
    localtime_r(&t, &broken);
    if (t != from && broken.tm_gmtoff != previous) changes.push_back(t);
    previous = broken.tm_gmtoff;
  }
  return changes;
}

// Compares cron_next with the walk for random expressions and two starts each. Expressions the
// parser rejects are not counted, so each zone goes on drawing until it has its full number of
// accepted ones.
TEST(CronNextProperty, AgreesWithLiteralReference) {
  // The reference reads each zone through TZ; cron_next reads it through TZ
  // too, or, for some expressions, as a named job zone while TZ names
  // another zone (the last one is a rule string, which has no name).
  const char* kZones[] = {"UTC", "America/New_York", "Europe/Berlin",
                          "Australia/Lord_Howe", "EST5EDT,M3.2.0,M11.1.0"};
  const char* kOtherZones[] = {"Asia/Tokyo", "XST6XDT3,M3.2.0/2,M11.1.0/2",
                               "UTC"};
  constexpr int kExpressionsPerZone = 750;
  constexpr int kStartsPerExpression = 2;
  int failures = 0;
  std::uint64_t seed = 20260101;
  for (const char* zoneName : kZones) {
    // Must be in place before offsetChanges and referenceNext run, since both read local time.
    testutil::ScopedTimeZone zone(zoneName);
    const std::optional<cron::time_zone> named = cron::load_zone(zoneName);
    const std::vector<std::time_t> changes = offsetChanges();
    Random r(seed++);
    // The failure count is shared by all zones, so one broad error ends the run early instead of
    // flooding the log.
    for (int made = 0; made < kExpressionsPerZone && failures < 20;) {
      const std::string text = randomExpression(r);
      cron::cronexpr cex;
      try {
        cex = cron::make_cron(text);
      } catch (const cron::bad_cronexpr&) {
        continue;
      }
      ++made;
      // Every third accepted expression takes the named-zone route, cycling through the other
      // zones: number 3 picks index 1, number 6 index 2, number 9 index 0.
      const char* other =
          named && made % 3 == 0 ? kOtherZones[made / 3 % 3] : nullptr;
      for (int i = 0; i < kStartsPerExpression; ++i) {
        std::time_t start = 1577836800 +
                            r.below(15 * 365) * std::time_t{86400} +
                            r.below(86400);
        // About half the starts land within two hours of a recorded change, where errors are
        // likeliest. UTC has no changes, and below(0) would divide by zero.
        if (!changes.empty() && r.percent(50)) {
          start = changes[static_cast<std::size_t>(
                      r.below(static_cast<int>(changes.size())))] +
                  r.between(-2 * 3600, 2 * 3600);
        }
        const ReferenceResult expected = referenceNext(cex, start);
        std::time_t actual = -1;
        if (other == nullptr) {
          actual = cron::cron_next(cex, start);
        } else {
          // Lives only for this call, so the reference before it and the textOf calls after it
          // still see the zone under test.
          testutil::ScopedTimeZone elsewhere(other);
          actual = cron::cron_next(cex, start, *named);
        }
        // After an inconclusive walk, -1 or any time beyond the window is accepted; an earlier
        // answer would be one the walk has ruled out.
        const bool agree =
            expected.conclusive
                ? actual == expected.next
                : actual == -1 || actual > start + kWindowSeconds;
        if (!agree) {
          ++failures;
          ADD_FAILURE() << "zone " << zoneName << (other ? " (named, TZ=" : "")
                        << (other ? other : "") << (other ? ")" : "")
                        << ", expression '" << text << "', start " << start
                        << " (" << textOf(start) << "): cron_next gives "
                        << textOf(actual) << ", reference "
                        << (expected.conclusive ? textOf(expected.next)
                                                : "none within the window");
        }
      }
    }
  }
}

}  // namespace
