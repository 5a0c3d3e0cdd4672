// Cron expressions with seconds and an optional year: parser and
// next-occurrence search. Header-only.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <time.h>

namespace cron {

class bad_cronexpr : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct cron_standard_traits {
  static constexpr std::uint8_t CRON_MIN_SECONDS = 0;
  static constexpr std::uint8_t CRON_MAX_SECONDS = 59;
  static constexpr std::uint8_t CRON_MIN_MINUTES = 0;
  static constexpr std::uint8_t CRON_MAX_MINUTES = 59;
  static constexpr std::uint8_t CRON_MIN_HOURS = 0;
  static constexpr std::uint8_t CRON_MAX_HOURS = 23;
  static constexpr std::uint8_t CRON_MIN_DAYS_OF_WEEK = 0;
  static constexpr std::uint8_t CRON_MAX_DAYS_OF_WEEK = 6;
  static constexpr std::uint8_t CRON_MIN_DAYS_OF_MONTH = 1;
  static constexpr std::uint8_t CRON_MAX_DAYS_OF_MONTH = 31;
  static constexpr std::uint8_t CRON_MIN_MONTHS = 1;
  static constexpr std::uint8_t CRON_MAX_MONTHS = 12;
  static constexpr int CRON_MIN_YEARS = 1970;
  static constexpr int CRON_MAX_YEARS = 2099;

  // A name stands for its index.
  static constexpr std::array<std::string_view, 7> DAYS = {
      "SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  static constexpr std::array<std::string_view, 13> MONTHS = {
      "NIL", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
};

struct day_of_month_options {
  bool last_day = false;         // L or LW
  bool nearest_weekday = false;  // LW or nW
  std::uint8_t nearest_day = 0;  // the n of nW, else 0
  bool restricted = false;       // the field is not a lone * or ?
};

struct day_of_week_options {
  std::uint8_t nth = 0;     // the k of n#k, else 0
  bool last = false;        // nL
  bool restricted = false;  // the field is not a lone * or ?
};

// Bit layout: seconds, minutes, hours and days_of_week hold value v at bit v
// (weekday 0 = Sunday); days_of_month holds day d at bit d-1, months month m
// (1 = January) at bit m-1, years year y at bit y-1970.
struct cronexpr {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<7> days_of_week;
  std::bitset<31> days_of_month;
  std::bitset<12> months;
  std::bitset<130> years;
  std::string expr;
  day_of_month_options dom_options;
  day_of_week_options dow_options;
};

enum class cron_field {
  second = 0,
  minute = 1,
  hour = 2,
  day_of_week = 3,
  day_of_month = 4,
  month = 5,
  year = 6,
};

/// Parses `text`; throws bad_cronexpr with the reason.
template <typename Traits = cron_standard_traits>
cronexpr make_cron(std::string_view text);

/// The instant of the earliest local wall-clock time after the one of
/// `after` that `cex` allows and that exists in the local zone (a repeated
/// time counts at its first instant), up to the end of 2099; -1 if none.
template <typename Traits = cron_standard_traits>
std::time_t cron_next(const cronexpr& cex, const std::time_t& after);

namespace utils {

inline std::vector<std::string> split(std::string_view text, char delimiter) {
  // Same pieces as repeated std::getline: no trailing empty piece.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

inline std::string to_upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

inline bool contains_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

inline bool contains(std::string_view text, char c) {
  return text.find(c) != std::string_view::npos;
}

constexpr bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int days_in_month(std::int64_t year, int month) {
  constexpr std::array<int, 12> kLengths = {31, 28, 31, 30, 31, 30,
                                            31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kLengths[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day) {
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

// 0 = Sunday; 1970-01-01 was a Thursday.
constexpr int weekday_from_days(std::int64_t days) {
  const std::int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// Lowest set bit at or above `from`, or -1.
constexpr int next_bit(std::uint64_t mask, int from) {
  if (from >= 64) return -1;
  if (from > 0) mask &= ~std::uint64_t{0} << from;
  return mask == 0 ? -1 : std::countr_zero(mask);
}

}  // namespace utils

namespace detail {

// Month lengths for the reachability check; February counts as 29 days.
inline constexpr std::array<std::uint8_t, 12> last_day_of = {
    31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

/// Decimal digits only; T is std::uint8_t for every field but the year (int).
template <typename T>
T to_cron_number(std::string_view text) {
  if (text.empty()) throw bad_cronexpr("Cron field value cannot be empty");
  for (const char c : text) {
    if (c >= '0' && c <= '9') continue;
    if (c == '#' || c == 'L' || c == 'W') {
      throw bad_cronexpr(std::string("Special character '") + c +
                         "' is not valid in this field");
    }
    throw bad_cronexpr("Invalid character in cron field: " + std::string(text));
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Same limit and message as converting through std::stoul on 32 bits.
    if (value > 4294967295u) throw bad_cronexpr("stoul");
  }
  constexpr std::uint64_t kMax =
      std::is_same_v<T, std::uint8_t> ? 255u : 2147483647u;
  if (value > kMax) throw bad_cronexpr("Cron field value is out of range");
  return static_cast<T>(value);
}

template <typename T>
std::pair<T, T> make_range(std::string_view text, T minimum, T maximum) {
  if (text == "*") return {minimum, maximum};
  if (!utils::contains(text, '-')) {
    const T value = to_cron_number<T>(text);
    if (value > maximum) throw bad_cronexpr("Specified range exceeds maximum");
    if (value < minimum) {
      throw bad_cronexpr("Specified range is less than minimum");
    }
    return {value, value};
  }
  const std::vector<std::string> parts = utils::split(text, '-');
  if (parts.size() != 2) {
    throw bad_cronexpr("Specified range requires two fields");
  }
  const T first = to_cron_number<T>(parts[0]);
  const T last = to_cron_number<T>(parts[1]);
  if (std::max(first, last) > maximum) {
    throw bad_cronexpr("Specified range exceeds maximum");
  }
  if (std::min(first, last) < minimum) {
    throw bad_cronexpr("Specified range is less than minimum");
  }
  if (last < first) {
    throw bad_cronexpr("Specified range start exceeds range end");
  }
  return {first, last};
}

/// Fills `bits` from a list of values, ranges and steps; value v goes to
/// bit v - minimum.
template <typename T, std::size_t N>
void set_cron_field(std::string_view text, std::bitset<N>& bits, T minimum,
                    T maximum) {
  if (!text.empty() && text.back() == ',') {
    throw bad_cronexpr("Value cannot end with comma");
  }
  const std::vector<std::string> pieces = utils::split(text, ',');
  if (pieces.empty()) throw bad_cronexpr("Expression parsing error");
  for (const std::string& piece : pieces) {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t step = 1;
    if (!piece.empty() && utils::contains(piece, '/')) {
      const std::vector<std::string> parts = utils::split(piece, '/');
      if (parts.size() != 2) {
        throw bad_cronexpr("Incrementer must have two fields");
      }
      const auto range = make_range<T>(parts[0], minimum, maximum);
      first = range.first;
      last = utils::contains(parts[0], '-') ? range.second : maximum;
      step = to_cron_number<T>(parts[1]);
      if (step == 0) {
        throw bad_cronexpr("Incrementer must be a positive value");
      }
    } else {
      const auto range = make_range<T>(piece, minimum, maximum);
      first = range.first;
      last = range.second;
    }
    for (std::int64_t value = first; value <= last; value += step) {
      bits.set(static_cast<std::size_t>(value - minimum));
    }
  }
}

/// Replaces every name that stands as a whole list item, range end or step
/// part by its index in `names`.
template <std::size_t N>
std::string replace_ordinals(std::string text,
                             const std::array<std::string_view, N>& names) {
  const auto is_separator = [](char c) {
    return c == ',' || c == '-' || c == '/';
  };
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = names[i];
    if (name.empty()) continue;
    const std::string digits = std::to_string(i);
    std::size_t pos = 0;
    while ((pos = text.find(name, pos)) != std::string::npos) {
      const std::size_t end = pos + name.size();
      const bool whole = (pos == 0 || is_separator(text[pos - 1])) &&
                         (end == text.size() || is_separator(text[end]));
      if (whole) {
        text.replace(pos, name.size(), digits);
        pos += digits.size();
      } else {
        ++pos;
      }
    }
  }
  return text;
}

template <typename Traits>
void set_cron_days_of_week(std::string_view field, cronexpr& cex) {
  std::string text = utils::to_upper(field);
  if (text.size() == 1) {
    if (text == "?") text = "*";
    cex.dow_options.restricted = text != "*";
    if (text == "L") text = "6";  // a lone L is Saturday, not "last"
  } else {
    cex.dow_options.restricted = true;
  }
  if (utils::contains(text, '#') || (!text.empty() && text.back() == 'L')) {
    if (utils::contains_any(text, ",-/")) {
      throw bad_cronexpr(
          "The L and # special characters apply to a single day of week");
    }
    if (text.back() == 'L') {
      text.pop_back();
      cex.dow_options.last = true;
    } else {
      const std::vector<std::string> parts = utils::split(text, '#');
      if (parts.size() != 2) {
        throw bad_cronexpr("The # special character must have two fields");
      }
      const std::uint8_t nth = to_cron_number<std::uint8_t>(parts[1]);
      if (nth < 1 || nth > 5) {
        throw bad_cronexpr(
            "The # special character must select the 1st to the 5th weekday");
      }
      cex.dow_options.nth = nth;
      text = parts[0];
    }
  }
  text = replace_ordinals(std::move(text), Traits::DAYS);
  set_cron_field<std::uint8_t>(text, cex.days_of_week,
                               Traits::CRON_MIN_DAYS_OF_WEEK,
                               Traits::CRON_MAX_DAYS_OF_WEEK);
}

template <typename Traits>
void set_cron_days_of_month(std::string_view field, cronexpr& cex) {
  std::string text = utils::to_upper(field);
  if (text.size() == 1) {
    if (text == "?") text = "*";
    cex.dom_options.restricted = text != "*";
  } else {
    cex.dom_options.restricted = true;
  }
  if (!utils::contains_any(text, "LW")) {
    set_cron_field<std::uint8_t>(text, cex.days_of_month,
                                 Traits::CRON_MIN_DAYS_OF_MONTH,
                                 Traits::CRON_MAX_DAYS_OF_MONTH);
    return;
  }
  if (utils::contains_any(text, ",-/")) {
    throw bad_cronexpr(
        "The L and W special characters apply to a single day of month");
  }
  if (text == "L") {
    cex.dom_options.last_day = true;
  } else if (text == "LW") {
    cex.dom_options.last_day = true;
    cex.dom_options.nearest_weekday = true;
  } else {
    if (text.back() != 'W') {
      throw bad_cronexpr("Invalid character in cron field: " + text);
    }
    const std::uint8_t day = to_cron_number<std::uint8_t>(
        std::string_view(text).substr(0, text.size() - 1));
    if (day < 1 || day > 31) {
      throw bad_cronexpr("Specified range exceeds maximum");
    }
    cex.dom_options.nearest_weekday = true;
    cex.dom_options.nearest_day = day;
  }
}

/// Whether some allowed month has an allowed day, weekdays and years aside.
inline bool has_reachable_date(const std::bitset<31>& days_of_month,
                               const std::bitset<12>& months,
                               const day_of_month_options& dom_options) {
  if (dom_options.last_day) return true;
  for (std::size_t month = 0; month < 12; ++month) {
    if (!months[month]) continue;
    const std::size_t length = last_day_of[month];
    if (dom_options.nearest_weekday) {
      if (length >= dom_options.nearest_day) return true;
      continue;
    }
    for (std::size_t day = 0; day < length; ++day) {
      if (days_of_month[day]) return true;
    }
  }
  return false;
}

inline bool is_empty(const cronexpr& cex) {
  return cex.seconds.none() || cex.minutes.none() || cex.hours.none() ||
         cex.days_of_week.none() || cex.months.none() || cex.years.none() ||
         (cex.days_of_month.none() && !cex.dom_options.last_day &&
          !cex.dom_options.nearest_weekday);
}

// ---- Next-occurrence search ----------------------------------------------
//
// The search walks wall-clock times with calendar arithmetic and asks the
// platform (localtime_r only) just to convert `after` and to find out whether
// and when a candidate wall-clock time occurs. Wall-clock times are handled
// as "local seconds": seconds since 1970-01-01 00:00:00 of the local
// calendar, so that instant = local seconds - UTC offset.

struct wall_time {
  std::int64_t year;
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;
  int second;
};

constexpr std::int64_t kSecondsPerDay = 86400;
// Last wall-clock second the year field can name: 2099-12-31 23:59:59.
constexpr std::int64_t kHorizonLocalSeconds =
    utils::days_from_civil(2100, 1, 1) * kSecondsPerDay - 1;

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
  const int sod = static_cast<int>(second_of_day);
  return {date.year, date.month, date.day, sod / 3600, sod / 60 % 60, sod % 60};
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

/// The days of a month the day-of-month and day-of-week fields allow
/// together, as a mask with day d at bit d-1.
inline std::uint32_t matching_days(const cronexpr& cex, std::int64_t year,
                                   int month) {
  const int length = utils::days_in_month(year, month);
  const std::uint32_t in_month = (std::uint32_t{1} << length) - 1;
  // Both fields a lone * or ?: every day.
  if (!cex.dom_options.restricted && !cex.dow_options.restricted) {
    return in_month;
  }
  const int first_weekday =
      utils::weekday_from_days(utils::days_from_civil(year, month, 1));
  const auto weekday_of = [&](int day) {
    return (first_weekday + day - 1) % 7;
  };
  const day_of_month_options& dom = cex.dom_options;

  std::uint32_t by_month_day = 0;
  if (dom.last_day && dom.nearest_weekday) {
    int target = length;
    const int weekday = weekday_of(length);
    if (weekday == 6) target = length - 1;
    if (weekday == 0) target = length - 2;
    by_month_day = std::uint32_t{1} << (target - 1);
  } else if (dom.last_day) {
    by_month_day = std::uint32_t{1} << (length - 1);
  } else if (dom.nearest_weekday) {
    const int day = dom.nearest_day;
    if (day <= length) {
      int target = day;
      const int weekday = weekday_of(day);
      if (weekday == 6) target = day == 1 ? 3 : day - 1;
      if (weekday == 0) target = day == length ? day - 2 : day + 1;
      by_month_day = std::uint32_t{1} << (target - 1);
    }
  } else {
    by_month_day = static_cast<std::uint32_t>(cex.days_of_month.to_ulong());
  }

  // Weekday bits rotated so that bit i is the weekday of day i+1, then
  // repeated over the five weeks a month can touch.
  const auto weekdays = static_cast<std::uint32_t>(cex.days_of_week.to_ulong());
  const std::uint32_t week =
      first_weekday == 0
          ? weekdays
          : ((weekdays >> first_weekday) | (weekdays << (7 - first_weekday))) &
                0x7fu;
  std::uint32_t by_weekday =
      week | week << 7 | week << 14 | week << 21 | week << 28;
  if (cex.dow_options.nth != 0) {
    by_weekday &= std::uint32_t{0x7f} << (7 * (cex.dow_options.nth - 1));
  }
  if (cex.dow_options.last) {
    by_weekday &= ~((std::uint32_t{1} << (length - 7)) - 1);
  }

  const bool either = dom.restricted && cex.dow_options.restricted;
  return (either ? (by_month_day | by_weekday) : (by_month_day & by_weekday)) &
         in_month;
}

/// Moves `w` to the earliest wall-clock time at or after it that every field
/// allows, ignoring whether it exists locally; false past 2099.
template <typename Traits>
bool find_next(const cronexpr& cex, const field_masks& m, wall_time& w) {
  std::int64_t year = w.year;
  int month = w.month;
  int day = w.day;
  int hour = w.hour;
  int minute = w.minute;
  int second = w.second;
  const auto start_of_day = [&] { hour = minute = second = 0; };
  const auto next_month = [&] {
    if (++month > 12) {
      month = 1;
      ++year;
    }
    day = 1;
    start_of_day();
  };
  if (year < Traits::CRON_MIN_YEARS) {
    year = Traits::CRON_MIN_YEARS;
    month = day = 1;
    start_of_day();
  }
  for (;;) {
    if (year > Traits::CRON_MAX_YEARS) return false;
    if (!cex.years[static_cast<std::size_t>(year - Traits::CRON_MIN_YEARS)]) {
      do {
        ++year;
      } while (
          year <= Traits::CRON_MAX_YEARS &&
          !cex.years[static_cast<std::size_t>(year - Traits::CRON_MIN_YEARS)]);
      month = day = 1;
      start_of_day();
      continue;
    }
    if (utils::next_bit(m.months, month - 1) != month - 1) {
      const int next = utils::next_bit(m.months, month);
      if (next < 0) {
        month = 12;
        next_month();
        continue;
      }
      month = next + 1;
      day = 1;
      start_of_day();
    }
    const std::uint32_t days =
        matching_days(cex, year, month) & (~std::uint32_t{0} << (day - 1));
    if (days == 0) {
      next_month();
      continue;
    }
    const int matched = std::countr_zero(days) + 1;
    if (matched != day) {
      day = matched;
      start_of_day();
    }
    if (next_time_of_day(m, hour, minute, second)) {
      w = {year, month, day, hour, minute, second};
      return true;
    }
    if (day == utils::days_in_month(year, month)) {
      next_month();
    } else {
      ++day;
      start_of_day();
    }
  }
}

// Every UTC-offset change the search relies on is assumed to be at least
// this far from the next one, and no repeated hour is longer (the longest
// since 1970 are about three hours).
constexpr std::int64_t kTransitionSpacingSeconds = 6 * 3600;
// The one-second retries after a repeated time that already passed.
constexpr std::int64_t kRetrySeconds = 7200;

/// UTC offset in seconds of the local zone at `instant`.
inline long utc_offset_at(std::time_t instant) {
  std::tm broken{};
  if (localtime_r(&instant, &broken) == nullptr) {
    throw bad_cronexpr("Invalid time expression");
  }
  return broken.tm_gmtoff;
}

/// First instant in (low, high] whose offset differs from the offset at
/// `low`, given one offset change in between.
inline std::time_t find_transition(std::time_t low, std::time_t high) {
  const long low_offset = utc_offset_at(low);
  while (high - low > 1) {
    const std::time_t middle = low + (high - low) / 2;
    if (utc_offset_at(middle) == low_offset) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

struct local_resolution {
  bool exists = false;
  std::time_t earliest = 0;  // exists: first instant showing the time
  long earliest_offset = 0;
  long later_offset = 0;     // exists: offset found at a later instant
  std::int64_t gap_end = 0;  // !exists: first wall-clock time after the gap
};

/// resolve_local near an offset change.
inline local_resolution resolve_near_change(std::int64_t local, long guess) {
  local_resolution result;
  long offset = guess;
  long seen[3];
  bool found = false;
  for (int round = 0; round < 3; ++round) {
    seen[round] = utc_offset_at(static_cast<std::time_t>(local - offset));
    if (seen[round] == offset) {
      found = true;
      break;
    }
    offset = seen[round];
  }
  if (!found) {
    // In a gap the offset before the change maps the time past it and the
    // offset after maps it before it.
    const long before = std::min(seen[0], seen[1]);
    const long after = std::max(seen[0], seen[1]);
    result.gap_end = local + 1;
    const auto low = static_cast<std::time_t>(local - after);
    const auto high = static_cast<std::time_t>(local - before);
    if (before != after && utc_offset_at(low) == before &&
        utc_offset_at(high) == after) {
      const std::time_t change = find_transition(low, high);
      result.gap_end =
          std::max<std::int64_t>(local + 1, change + utc_offset_at(change));
    }
    return result;
  }
  result.exists = true;
  result.earliest = static_cast<std::time_t>(local - offset);
  result.earliest_offset = offset;
  result.later_offset = offset;
  // A larger offset shortly before means the clocks went back: the same
  // wall-clock time may have shown once already.
  const long before = utc_offset_at(
      static_cast<std::time_t>(result.earliest - kTransitionSpacingSeconds));
  if (before > offset) {
    const auto first = static_cast<std::time_t>(local - before);
    if (utc_offset_at(first) == before) {
      result.earliest = first;
      result.earliest_offset = before;
    }
  }
  return result;
}

/// Finds whether the wall-clock time `local` occurs and its first instant,
/// starting from the offset `guess`.
inline local_resolution resolve_local(std::int64_t local, long guess) {
  // The offset some hours before the time: when it still holds at the time
  // there was no change in between, so the time shows once, at that offset.
  const long before = utc_offset_at(
      static_cast<std::time_t>(local - guess - kTransitionSpacingSeconds));
  const long at = utc_offset_at(static_cast<std::time_t>(local - before));
  if (at != before) return resolve_near_change(local, at);
  local_resolution result;
  result.exists = true;
  result.earliest = static_cast<std::time_t>(local - before);
  result.earliest_offset = before;
  result.later_offset = before;
  return result;
}

}  // namespace detail

template <typename Traits>
cronexpr make_cron(std::string_view text) {
  if (text.empty()) throw bad_cronexpr("Invalid empty cron expression");
  std::vector<std::string> fields;
  for (std::string& piece : utils::split(text, ' ')) {
    if (!piece.empty()) fields.push_back(std::move(piece));
  }
  if (fields.size() != 6 && fields.size() != 7) {
    throw bad_cronexpr("cron expression must have six or seven fields");
  }
  cronexpr cex;
  detail::set_cron_field<std::uint8_t>(fields[0], cex.seconds,
                                       Traits::CRON_MIN_SECONDS,
                                       Traits::CRON_MAX_SECONDS);
  detail::set_cron_field<std::uint8_t>(fields[1], cex.minutes,
                                       Traits::CRON_MIN_MINUTES,
                                       Traits::CRON_MAX_MINUTES);
  detail::set_cron_field<std::uint8_t>(
      fields[2], cex.hours, Traits::CRON_MIN_HOURS, Traits::CRON_MAX_HOURS);
  detail::set_cron_days_of_week<Traits>(fields[5], cex);
  if ((cex.dow_options.nth != 0 || cex.dow_options.last) &&
      cex.days_of_week.count() != 1) {
    throw bad_cronexpr(
        "The L and # special characters apply to a single day of week");
  }
  detail::set_cron_days_of_month<Traits>(fields[3], cex);
  detail::set_cron_field<std::uint8_t>(
      detail::replace_ordinals(utils::to_upper(fields[4]), Traits::MONTHS),
      cex.months, Traits::CRON_MIN_MONTHS, Traits::CRON_MAX_MONTHS);
  if (fields.size() == 7 && fields[6] != "*") {
    detail::set_cron_field<int>(fields[6], cex.years, Traits::CRON_MIN_YEARS,
                                Traits::CRON_MAX_YEARS);
  } else {
    cex.years.set();
  }
  if (!detail::has_reachable_date(cex.days_of_month, cex.months,
                                  cex.dom_options)) {
    throw bad_cronexpr("Date specified by the expression is invalid");
  }
  cex.expr = std::string(text);
  return cex;
}

template <typename Traits>
std::time_t cron_next(const cronexpr& cex, const std::time_t& after) {
  using detail::wall_time;
  if (detail::is_empty(cex)) {
    throw bad_cronexpr("Invalid empty cron expression");
  }
  const std::time_t start = after;
  std::tm broken{};
  if (localtime_r(&start, &broken) == nullptr) return -1;
  const std::int64_t start_local = detail::to_local_seconds(
      {broken.tm_year + std::int64_t{1900}, broken.tm_mon + 1, broken.tm_mday,
       broken.tm_hour, broken.tm_min, broken.tm_sec});
  const long start_offset = broken.tm_gmtoff;
  const detail::field_masks masks = detail::masks_of(cex);
  const auto next_allowed = [&](std::int64_t local, std::int64_t& found) {
    if (local > detail::kHorizonLocalSeconds) return false;
    wall_time w = detail::from_local_seconds(std::max<std::int64_t>(local, 0));
    if (!detail::find_next<Traits>(cex, masks, w)) return false;
    found = detail::to_local_seconds(w);
    return true;
  };

  long guess = start_offset;
  std::int64_t from = start_local + 1;
  // Each round passes at least one offset change or one wall-clock second;
  // the cap only guards against a zone that breaks the spacing assumption.
  for (int round = 0; round < 100000; ++round) {
    std::int64_t local = 0;
    if (!next_allowed(from, local)) return -1;
    const detail::local_resolution r = detail::resolve_local(local, guess);
    if (!r.exists) {
      from = r.gap_end;
      continue;
    }
    if (r.earliest > start) return r.earliest;
    guess = r.later_offset;
    // The time already showed at or before `after`: `after` lies in the
    // second pass of a repeated hour, whose wall-clock times all showed
    // before it. Retrying one second later, up to kRetrySeconds, walks
    // through that pass; it ends once no allowed time is left before the
    // pass ends, or gives up if one lies beyond the retries.
    if (r.earliest_offset <= start_offset) {
      from = local + 1;
      continue;
    }
    const std::time_t change = detail::find_transition(r.earliest, start);
    const std::int64_t pass_end = change + r.earliest_offset;
    std::int64_t beyond = 0;
    if (next_allowed(start_local + detail::kRetrySeconds + 1, beyond) &&
        beyond < pass_end) {
      return -1;
    }
    from = std::max(pass_end, local + 1);
  }
  return -1;
}

}  // namespace cron
