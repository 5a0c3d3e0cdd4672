// Calendar search on wall-clock times: the earliest date and time of day at
// or after a given one that an expression allows, with no clock and no zone.
// Whether a wall-clock time exists, and when, is the zone's business
// (cron_zone.h); cron_search.h puts the two together.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "cron.h"

namespace cron {

namespace utils {

constexpr bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int days_in_month(std::int64_t year, int month) {
  constexpr std::array<int, 12> kLengths = {31, 28, 31, 30, 31, 30,
                                            31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kLengths[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12). Years
// 0 to 1,000,000 take a 32-bit path: the search converts dates all the time.
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  if (year >= 1 && year <= 1'000'000) {
    const auto y = static_cast<std::uint32_t>(year) - (month <= 2 ? 1u : 0u);
    const std::uint32_t era = y / 400;
    const std::uint32_t year_of_era = y - era * 400;
    const auto shifted_month =
        static_cast<std::uint32_t>(month > 2 ? month - 3 : month + 9);
    const std::uint32_t day_of_year =
        (153 * shifted_month + 2) / 5 + static_cast<std::uint32_t>(day) - 1;
    const std::uint32_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return std::int64_t{era} * 146097 + day_of_era - 719468;
  }
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct civil_date {
  std::int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

constexpr civil_date civil_from_days(std::int64_t days) {
  days += 719468;
  if (days >= 0 && days <= 0x7fffffff) {
    // The same steps on 32 bits, for dates from the year 0 on.
    const auto d = static_cast<std::uint32_t>(days);
    const std::uint32_t era = d / 146097;
    const std::uint32_t day_of_era = d - era * 146097;
    const std::uint32_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 -
         day_of_era / 146096) /
        365;
    const std::uint32_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint32_t shifted_month = (5 * day_of_year + 2) / 153;
    const int day =
        static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3
                                                          : shifted_month - 9);
    const std::int64_t year =
        std::int64_t{year_of_era} + std::int64_t{era} * 400 + (month <= 2);
    return {year, month, day};
  }
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 +
                                    day_of_era / 36524 - day_of_era / 146096) /
                                   365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const int day =
      static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3
                                                        : shifted_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

inline constexpr int kDaysPerWeek = 7;
inline constexpr int kSunday = 0;
inline constexpr int kSaturday = 6;

// 0 = Sunday; 1970-01-01 was a Thursday.
constexpr int weekday_from_days(std::int64_t days) {
  const std::int64_t w = (days + 4) % kDaysPerWeek;
  return static_cast<int>(w < 0 ? w + kDaysPerWeek : w);
}

// Lowest set bit at or above `from`, or -1.
constexpr int next_bit(std::uint64_t mask, int from) {
  if (from >= 64) return -1;
  if (from > 0) mask &= ~std::uint64_t{0} << from;
  return mask == 0 ? -1 : std::countr_zero(mask);
}

}  // namespace utils

namespace detail {

inline bool is_empty(const cronexpr& cex) {
  return cex.seconds.none() || cex.minutes.none() || cex.hours.none() ||
         cex.days_of_week.none() || cex.months.none() || cex.years.none() ||
         (cex.days_of_month.none() && !cex.dom_options.last_day &&
          !cex.dom_options.nearest_weekday);
}

// Wall-clock times are handled as "local seconds": seconds since 1970-01-01
// 00:00:00 of the zone's calendar, so that instant = local seconds - UTC
// offset.
struct wall_time {
  std::int64_t year;
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;
  int second;
};

constexpr std::int64_t kSecondsPerDay = 86400;

// Last wall-clock second the year field can name: 23:59:59 on 31 December
// of the last year.
template <typename Traits>
constexpr std::int64_t kHorizonLocalSeconds =
    utils::days_from_civil(Traits::CRON_MAX_YEARS + 1, 1, 1) * kSecondsPerDay -
    1;

constexpr std::int64_t to_local_seconds(const wall_time& w) {
  return utils::days_from_civil(w.year, w.month, w.day) * kSecondsPerDay +
         w.hour * 3600 + w.minute * 60 + w.second;
}

constexpr wall_time from_local_seconds(std::int64_t local) {
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t second_of_day = local % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const utils::civil_date date = utils::civil_from_days(days);
  const auto sod = static_cast<std::uint32_t>(second_of_day);
  return {date.year,
          date.month,
          date.day,
          static_cast<int>(sod / 3600),
          static_cast<int>(sod / 60 % 60),
          static_cast<int>(sod % 60)};
}

// The expression's fields as plain words for the hot loop.
struct field_masks {
  std::uint64_t seconds;
  std::uint64_t minutes;
  std::uint64_t hours;
  std::uint64_t months;  // bit m-1: month m
};

inline field_masks masks_of(const cronexpr& cex) {
  return {cex.seconds.to_ullong(), cex.minutes.to_ullong(),
          cex.hours.to_ullong(), cex.months.to_ullong()};
}

/// Moves (hour, minute, second) to the earliest allowed time of day at or
/// after it; false when the day has none left.
inline bool next_time_of_day(const field_masks& m, int& hour, int& minute,
                             int& second) {
  if (utils::next_bit(m.hours, hour) == hour) {
    if (utils::next_bit(m.minutes, minute) == minute) {
      const int s = utils::next_bit(m.seconds, second);
      if (s >= 0) {
        second = s;
        return true;
      }
    }
    const int next_minute = utils::next_bit(m.minutes, minute + 1);
    if (next_minute >= 0) {
      minute = next_minute;
      second = utils::next_bit(m.seconds, 0);
      return true;
    }
  }
  const int next_hour = utils::next_bit(m.hours, hour + 1);
  if (next_hour < 0) return false;
  hour = next_hour;
  minute = utils::next_bit(m.minutes, 0);
  second = utils::next_bit(m.seconds, 0);
  return true;
}

// One week of weekday bits, bit w for weekday w.
inline constexpr std::uint32_t kWeekMask = (1u << utils::kDaysPerWeek) - 1;

/// The days of a month the day-of-month field allows, as a mask with day d
/// at bit d-1: its plain days, L, nW or LW. `first_weekday` is the weekday
/// of the month's 1st.
inline std::uint32_t month_day_bits(const cronexpr& cex, int length,
                                    int first_weekday) {
  const day_of_month_options& dom = cex.dom_options;
  const auto weekday_of = [&](int day) {
    return (first_weekday + day - 1) % utils::kDaysPerWeek;
  };
  if (dom.last_day && dom.nearest_weekday) {
    int target = length;
    const int weekday = weekday_of(length);
    if (weekday == utils::kSaturday) target = length - 1;
    if (weekday == utils::kSunday) target = length - 2;
    return std::uint32_t{1} << (target - 1);
  }
  if (dom.last_day) return std::uint32_t{1} << (length - 1);
  if (dom.nearest_weekday) {
    const int day = dom.nearest_day;
    if (day > length) return 0;
    // The weekday nearest to the day without leaving the month.
    int target = day;
    const int weekday = weekday_of(day);
    if (weekday == utils::kSaturday) target = day == 1 ? 3 : day - 1;
    if (weekday == utils::kSunday) target = day == length ? day - 2 : day + 1;
    return std::uint32_t{1} << (target - 1);
  }
  return static_cast<std::uint32_t>(cex.days_of_month.to_ulong());
}

/// The days of a month the day-of-week field allows (with its n#k and nL
/// forms), in the same mask.
inline std::uint32_t weekday_bits(const cronexpr& cex, int length,
                                  int first_weekday) {
  using utils::kDaysPerWeek;
  // Weekday bits rotated so that bit i is the weekday of day i+1, then
  // repeated over the five weeks a month can touch.
  const auto weekdays = static_cast<std::uint32_t>(cex.days_of_week.to_ulong());
  const std::uint32_t week =
      first_weekday == 0 ? weekdays
                         : ((weekdays >> first_weekday) |
                            (weekdays << (kDaysPerWeek - first_weekday))) &
                               kWeekMask;
  std::uint32_t by_weekday = 0;
  for (int w = 0; w < 5; ++w) by_weekday |= week << (kDaysPerWeek * w);
  if (cex.dow_options.nth != 0) {
    by_weekday &= kWeekMask << (kDaysPerWeek * (cex.dow_options.nth - 1));
  }
  if (cex.dow_options.last) {
    by_weekday &= ~((std::uint32_t{1} << (length - kDaysPerWeek)) - 1);
  }
  return by_weekday;
}

/// The days of a month the day-of-month and day-of-week fields allow
/// together, as a mask with day d at bit d-1.
/// `month_start` is the day number (days since 1970-01-01) of its 1st.
inline std::uint32_t matching_days(const cronexpr& cex, std::int64_t year,
                                   int month, std::int64_t month_start) {
  const int length = utils::days_in_month(year, month);
  const std::uint32_t in_month = (std::uint32_t{1} << length) - 1;
  // Both fields a lone * or ?: every day.
  if (!cex.dom_options.restricted && !cex.dow_options.restricted) {
    return in_month;
  }
  // Plain days of the month and any weekday: no weekday to work out.
  if (!cex.dow_options.restricted && !cex.dom_options.last_day &&
      !cex.dom_options.nearest_weekday) {
    return static_cast<std::uint32_t>(cex.days_of_month.to_ulong()) & in_month;
  }
  const int first_weekday = utils::weekday_from_days(month_start);
  const std::uint32_t by_month_day = month_day_bits(cex, length, first_weekday);
  const std::uint32_t by_weekday = weekday_bits(cex, length, first_weekday);
  const bool either = cex.dom_options.restricted && cex.dow_options.restricted;
  return (either ? (by_month_day | by_weekday) : (by_month_day & by_weekday)) &
         in_month;
}

/// When only the lengths of months keep some of them from matching (plain
/// days of the month above the 28th, any weekday): the months that can
/// match in a common year at bits 0-11 and in a leap year at bits 12-23.
/// Otherwise 0: any allowed month may match.
inline std::uint64_t month_lengths_allowed(const cronexpr& cex) {
  const auto days = static_cast<std::uint32_t>(cex.days_of_month.to_ulong());
  const auto up_to = [&](int length) {
    return (days & ((std::uint32_t{1} << length) - 1)) != 0;
  };
  if (cex.dow_options.restricted || cex.dom_options.last_day ||
      cex.dom_options.nearest_weekday || up_to(28)) {
    return 0;
  }
  // Bit m-1 for month m.
  constexpr std::uint64_t kLong = 0b101011010101;   // 31 days
  constexpr std::uint64_t kShort = 0b010100101000;  // 30 days
  constexpr std::uint64_t kFebruary = 0b10;
  const std::uint64_t others =
      (up_to(31) ? kLong : 0) | (up_to(30) ? kShort : 0);
  const std::uint64_t leap = others | (up_to(29) ? kFebruary : 0);
  return others | leap << 12;
}

// Where find_next has got to: a wall-clock time and the day number of the
// 1st of its month.
struct search_cursor {
  std::int64_t year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t month_start = 0;

  void start_of_day() { hour = minute = second = 0; }
  void jump_to(int new_month) {
    month = new_month;
    day = 1;
    start_of_day();
    month_start = utils::days_from_civil(year, month, 1);
  }
  void next_month() {
    month_start += utils::days_in_month(year, month);
    if (++month > 12) {
      month = 1;
      ++year;
    }
    day = 1;
    start_of_day();
  }
  void next_day() {
    if (day == utils::days_in_month(year, month)) {
      next_month();
    } else {
      ++day;
      start_of_day();
    }
  }
};

// The months of a year in which the expression can match: its year and
// month fields, and the month lengths its days of the month need.
template <typename Traits>
struct month_filter {
  const cronexpr& cex;
  const field_masks& m;
  std::uint64_t by_length = month_lengths_allowed(cex);

  bool year_allowed(std::int64_t year) const {
    return cex.years[static_cast<std::size_t>(year - Traits::CRON_MIN_YEARS)];
  }
  std::uint64_t months_of(std::int64_t year) const {
    if (by_length == 0) return m.months;
    return m.months &
           (utils::is_leap_year(year) ? by_length >> 12 : by_length & 0xfff);
  }
  // Moves `c` to the first month of the first year from c.year on that
  // has one; false past the last year.
  bool to_next_year(search_cursor& c) const {
    while (c.year <= Traits::CRON_MAX_YEARS &&
           (!year_allowed(c.year) || months_of(c.year) == 0)) {
      ++c.year;
    }
    if (c.year > Traits::CRON_MAX_YEARS) return false;
    c.jump_to(utils::next_bit(months_of(c.year), 0) + 1);
    return true;
  }
};

/// Moves `w` to the earliest wall-clock time at or after it that every field
/// allows, ignoring whether it exists in any zone; false past the last year.
/// `month_start` is the day number of the 1st of w's month, and is kept so
/// for the month found; the result as local seconds goes to `found`.
template <typename Traits>
bool find_next(const cronexpr& cex, const field_masks& m, wall_time& w,
               std::int64_t& month_start, std::int64_t& found) {
  search_cursor c{w.year,   w.month,  w.day,      w.hour,
                  w.minute, w.second, month_start};
  const month_filter<Traits> filter{cex, m};
  if (c.year < Traits::CRON_MIN_YEARS) {
    c.year = Traits::CRON_MIN_YEARS;
    if (!filter.to_next_year(c)) return false;
  }
  for (;;) {
    if (c.year > Traits::CRON_MAX_YEARS) return false;
    const std::uint64_t months = filter.months_of(c.year);
    if (!filter.year_allowed(c.year) || months == 0) {
      if (!filter.to_next_year(c)) return false;
      continue;
    }
    if (utils::next_bit(months, c.month - 1) != c.month - 1) {
      const int next = utils::next_bit(months, c.month);
      if (next < 0) {
        ++c.year;
        if (!filter.to_next_year(c)) return false;
        continue;
      }
      c.jump_to(next + 1);
    }
    const std::uint32_t days =
        matching_days(cex, c.year, c.month, c.month_start) &
        (~std::uint32_t{0} << (c.day - 1));
    if (days == 0) {
      c.next_month();
      continue;
    }
    const int matched = std::countr_zero(days) + 1;
    if (matched != c.day) {
      c.day = matched;
      c.start_of_day();
    }
    if (next_time_of_day(m, c.hour, c.minute, c.second)) {
      w = {c.year, c.month, c.day, c.hour, c.minute, c.second};
      month_start = c.month_start;
      found = (c.month_start + c.day - 1) * kSecondsPerDay + c.hour * 3600 +
              c.minute * 60 + c.second;
      return true;
    }
    c.next_day();
  }
}

/// find_next on a wall-clock time alone.
template <typename Traits>
bool find_next(const cronexpr& cex, const field_masks& m, wall_time& w) {
  std::int64_t month_start = utils::days_from_civil(w.year, w.month, 1);
  std::int64_t found = 0;
  return find_next<Traits>(cex, m, w, month_start, found);
}

/// The earliest allowed wall-clock time at or after `local`, in local
/// seconds; false when there is none up to the horizon.
template <typename Traits>
bool next_allowed(const cronexpr& cex, const field_masks& m, std::int64_t local,
                  std::int64_t& found) {
  if (local > kHorizonLocalSeconds<Traits>) return false;
  local = std::max<std::int64_t>(local, 0);
  const std::int64_t days = local / kSecondsPerDay;
  const auto second_of_day = static_cast<int>(local % kSecondsPerDay);
  const utils::civil_date date = utils::civil_from_days(days);
  wall_time w = {date.year,
                 date.month,
                 date.day,
                 second_of_day / 3600,
                 second_of_day / 60 % 60,
                 second_of_day % 60};
  std::int64_t month_start = days - (date.day - 1);
  return find_next<Traits>(cex, m, w, month_start, found);
}

}  // namespace detail

}  // namespace cron
