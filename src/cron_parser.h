// The cron expression parser: text to cronexpr, with no clock and no zone.
// Included through cron.h's definitions (cron.cpp); include it yourself only
// to instantiate make_cron for a trait set of your own.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cron.h"
#include "cron_calendar.h"

namespace cron {

namespace utils {

// Turns the text of a cron expression into a cronexpr, one bitset per field. make_cron drives it:
// it cuts the text at spaces and hands each field to set_cron_field, which breaks it into lists,
// steps and ranges down to single numbers. The two day fields first pass through wrappers that
// take off L, W and # and keep them in dow_options and dom_options. Names are turned into digits
// before any number is read. Bad input leaves by bad_cronexpr, so a half-filled cronexpr is not
// returned. The final date check needs the day and month fields to be filled already.
inline std::vector<std::string> split(std::string_view text, char delimiter) {
  // Same pieces as repeated std::getline: no trailing empty piece.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Leading or doubled delimiters do give empty pieces: "1,,2" yields "1", "" and "2", and
  // to_cron_number later rejects the empty one. Empty text yields no pieces at all.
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
    // Plain ASCII arithmetic, so the result does not depend on the C locale.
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

}  // namespace utils

namespace detail {

// n#k names the k-th such weekday of a month; a month has at most five.
inline constexpr std::uint8_t kMaxWeekdayOccurrence = 5;

/// Decimal digits only; T is std::uint8_t for every field but the year (int).
/// A value too large for T is out of range, however many digits it has.
template <typename T>
T to_cron_number(std::string_view text) {
  if (text.empty()) throw bad_cronexpr("Cron field value cannot be empty");
  for (const char c : text) {
    if (c >= '0' && c <= '9') continue;
    // These letters mean something in the day fields only, so they get a message of their own
    // instead of the general one.
    if (c == '#' || c == 'L' || c == 'W') {
      throw bad_cronexpr(std::string("Special character '") + c +
                         "' is not valid in this field");
    }
    throw bad_cronexpr("Invalid character in cron field: " + std::string(text));
  }
  constexpr auto kMax =
      static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit also keeps the sum from overflowing: for std::uint8_t the value is
    // at most 255 before the next digit, so it never passes 2559. "300" goes 3, 30, 300 and throws
    // at the last step.
    if (value > kMax) throw bad_cronexpr("Cron field value is out of range");
  }
  return static_cast<T>(value);
}

// Returns both ends inclusive: "*" gives the whole field and "5" gives {5, 5}. Steps and lists
// must have been split off by the caller.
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
  // "5-" splits into one piece and "1-2-3" into three, so both stop here. "-5" gives an empty
  // first piece, which to_cron_number refuses.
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
  // Ranges do not wrap around: hours "22-2" is an error and has to be written as "22-23,0-2".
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
  // split drops a trailing empty piece, so without this test "1,2," would pass as "1,2".
  if (!text.empty() && text.back() == ',') {
    throw bad_cronexpr("Value cannot end with comma");
  }
  const std::vector<std::string> pieces = utils::split(text, ',');
  if (pieces.empty()) throw bad_cronexpr("Expression parsing error");
  for (const std::string& piece : pieces) {
    // Wider than T on purpose: in std::uint8_t, value += step could wrap past 255 and the loop
    // below would not end.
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
      // A step after a single value runs to the field's maximum, while a step after a range stops
      // at the range's end. With a maximum of 59, "10/15" sets 10, 25, 40 and 55, but "10-30/15"
      // sets only 10 and 25.
      last = utils::contains(parts[0], '-') ? range.second : maximum;
      step = to_cron_number<T>(parts[1]);
      // A zero step would keep the loop below on its first value forever.
      if (step == 0) {
        throw bad_cronexpr("Incrementer must be a positive value");
      }
    } else {
      const auto range = make_range<T>(piece, minimum, maximum);
      first = range.first;
      last = range.second;
    }
    // Bits are only ever added, so overlapping or repeated items do no harm. A step larger than
    // the range leaves just the first value.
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
    // An empty entry stands for an index without a name. It has to be skipped, because an empty
    // string is found at every position.
    if (name.empty()) continue;
    const std::string digits = std::to_string(i);
    std::size_t pos = 0;
    while ((pos = text.find(name, pos)) != std::string::npos) {
      const std::size_t end = pos + name.size();
      // The test keeps longer words whole: if MON is at index 1, "MON-5" becomes "1-5", while
      // "MONX" stays as it is and is rejected later as an invalid character. The match is
      // case-sensitive, so callers pass upper-case text.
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
    // A lone L is the last day of the week, not "last".
    if (text == "L") text = std::to_string(Traits::CRON_MAX_DAYS_OF_WEEK);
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
      // Zero must not get through: nth == 0 is how make_cron recognises that no # was given.
      if (nth < 1 || nth > kMaxWeekdayOccurrence) {
        throw bad_cronexpr(
            "The # special character must select the 1st to the 5th weekday");
      }
      cex.dow_options.nth = nth;
      text = parts[0];
    }
  }
  // This has to follow the removal of L and #, which are not separators: in "FRI#2" the name would
  // not count as whole, but in the remaining "FRI" it does.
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
  // Plain lists, ranges and steps end here. The special forms below leave days_of_month empty and
  // are described by dom_options alone.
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
    // What remains must be a day followed by W: "15W" gives nearest_day 15. A lone "W" leaves an
    // empty number, which to_cron_number rejects.
    if (text.back() != 'W') {
      throw bad_cronexpr("Invalid character in cron field: " + text);
    }
    const std::uint8_t day = to_cron_number<std::uint8_t>(
        std::string_view(text).substr(0, text.size() - 1));
    if (day < Traits::CRON_MIN_DAYS_OF_MONTH ||
        day > Traits::CRON_MAX_DAYS_OF_MONTH) {
      throw bad_cronexpr("Specified range exceeds maximum");
    }
    cex.dom_options.nearest_weekday = true;
    cex.dom_options.nearest_day = day;
  }
}

// Divisible by 400, so a leap year in the Gregorian calendar.
inline constexpr std::int64_t kSomeLeapYear = 2000;

/// Whether some allowed month has an allowed day, weekdays and years aside.
inline bool has_reachable_date(
    const decltype(cronexpr::days_of_month)& days_of_month,
    const decltype(cronexpr::months)& months,
    const day_of_month_options& dom_options) {
  // Every month has a last day, so no length needs checking.
  if (dom_options.last_day) return true;
  for (std::size_t month = 0; month < months.size(); ++month) {
    if (!months[month]) continue;
    // A leap year's length: February's 29th is reachable.
    const auto length = static_cast<std::size_t>(
        utils::days_in_month(kSomeLeapYear, static_cast<int>(month) + 1));
    if (dom_options.nearest_weekday) {
      // "30W" with only February allowed fails, since 29 is less than 30.
      if (length >= dom_options.nearest_day) return true;
      continue;
    }
    // Bit 0 is the 1st, so for February bits 0 to 28 are read and a lone 30, at bit 29, is not
    // found.
    for (std::size_t day = 0; day < length; ++day) {
      if (days_of_month[day]) return true;
    }
  }
  return false;
}

}  // namespace detail

template <typename Traits>
cronexpr make_cron(std::string_view text) {
  // Value v of a field goes to bit v - minimum of the standard-sized sets.
  static_assert(Traits::CRON_MAX_SECONDS - Traits::CRON_MIN_SECONDS <
                decltype(cronexpr::seconds){}.size());
  static_assert(Traits::CRON_MAX_MINUTES - Traits::CRON_MIN_MINUTES <
                decltype(cronexpr::minutes){}.size());
  static_assert(Traits::CRON_MAX_HOURS - Traits::CRON_MIN_HOURS <
                decltype(cronexpr::hours){}.size());
  static_assert(Traits::CRON_MAX_DAYS_OF_WEEK - Traits::CRON_MIN_DAYS_OF_WEEK <
                decltype(cronexpr::days_of_week){}.size());
  static_assert(Traits::CRON_MAX_DAYS_OF_MONTH -
                    Traits::CRON_MIN_DAYS_OF_MONTH <
                decltype(cronexpr::days_of_month){}.size());
  static_assert(Traits::CRON_MAX_MONTHS - Traits::CRON_MIN_MONTHS <
                decltype(cronexpr::months){}.size());
  static_assert(Traits::CRON_MAX_YEARS - Traits::CRON_MIN_YEARS <
                static_cast<int>(decltype(cronexpr::years){}.size()));
  if (text.empty()) throw bad_cronexpr("Invalid empty cron expression");
  std::vector<std::string> fields;
  for (std::string& piece : utils::split(text, ' ')) {
    // Runs of spaces produce empty pieces, dropped here so that extra spacing does not change the
    // field count. Text made only of spaces ends up with no fields and fails the next check.
    if (!piece.empty()) fields.push_back(std::move(piece));
  }
  // The order is seconds, minutes, hours, day of month, month, day of week and, optionally, year.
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
  // The wrapper refuses lists and ranges, but "*L" and "*#2" get past it and set every weekday.
  // Counting the bits catches them, so it must come after the field is filled.
  if ((cex.dow_options.nth != 0 || cex.dow_options.last) &&
      cex.days_of_week.count() != 1) {
    throw bad_cronexpr(
        "The L and # special characters apply to a single day of week");
  }
  detail::set_cron_days_of_month<Traits>(fields[3], cex);
  detail::set_cron_field<std::uint8_t>(
      detail::replace_ordinals(utils::to_upper(fields[4]), Traits::MONTHS),
      cex.months, Traits::CRON_MIN_MONTHS, Traits::CRON_MAX_MONTHS);
  // A missing year and "*" mean the same: every year the traits allow is set, so the bitset alone
  // tells which years count.
  if (fields.size() == 7 && fields[6] != "*") {
    detail::set_cron_field<int>(fields[6], cex.years, Traits::CRON_MIN_YEARS,
                                Traits::CRON_MAX_YEARS);
  } else {
    for (int year = Traits::CRON_MIN_YEARS; year <= Traits::CRON_MAX_YEARS;
         ++year) {
      cex.years.set(static_cast<std::size_t>(year - Traits::CRON_MIN_YEARS));
    }
  }
  // Refuses dates no year has, such as day 30 in month 2. February 29 passes even when the year
  // field names only common years.
  if (!detail::has_reachable_date(cex.days_of_month, cex.months,
                                  cex.dom_options)) {
    throw bad_cronexpr("Date specified by the expression is invalid");
  }
  // Keeps the text as the caller wrote it, with its own case and spacing, not the upper-cased or
  // renumbered fields.
  cex.expr = std::string(text);
  return cex;
}

}  // namespace cron
