// Cron expressions with seconds and an optional year: the parsed form, the
// time zones they are read in, and the next-occurrence search. The parser
// lives in cron_parser.h, the wall-clock calendar search in cron_calendar.h,
// the rules for offset changes in cron_search.h and the zone lookups in
// cron_zone.cpp; this header is all a caller needs for the standard traits.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
// (1 = January) at bit m-1, years year y at bit y-1970. The sizes are those
// of the standard traits; another trait set must fit inside them.
struct cronexpr {
  using traits = cron_standard_traits;
  std::bitset<traits::CRON_MAX_SECONDS + 1> seconds;
  std::bitset<traits::CRON_MAX_MINUTES + 1> minutes;
  std::bitset<traits::CRON_MAX_HOURS + 1> hours;
  std::bitset<traits::CRON_MAX_DAYS_OF_WEEK + 1> days_of_week;
  std::bitset<traits::CRON_MAX_DAYS_OF_MONTH> days_of_month;
  std::bitset<traits::CRON_MAX_MONTHS> months;
  std::bitset<traits::CRON_MAX_YEARS - traits::CRON_MIN_YEARS + 1> years;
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

namespace detail {
struct zone_rules;
class zone_lookup;
}  // namespace detail

/// The civil time, UTC offset and abbreviation a zone shows at an instant.
struct zone_time {
  std::int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;      // 0 = Sunday
  long utc_offset = 0;  // seconds east of UTC
  bool is_dst = false;
  std::string abbreviation;  // "CET", "EDT", "+0530"; may be empty
};

/// A time zone to read cron expressions in: either the process's local zone
/// or a named zone of the zone database (see load_zone). A plain value,
/// cheap to copy; a named zone stays loaded for the life of the process.
///
/// The local zone follows TZ as it is set at each use, not when the value
/// was made: a zone name, a POSIX rule string such as
/// "EST5EDT,M3.2.0,M11.1.0" (set it with tzset() before use), or, with TZ
/// unset, the system's zone. A named zone never depends on TZ.
class time_zone {
 public:
  /// The local zone.
  time_zone() = default;

  bool is_local() const { return rules_ == nullptr; }
  /// The name load_zone was given; for the local zone TZ's value (without a
  /// leading ':'), "UTC" for an empty TZ, "localtime" when TZ is unset.
  std::string name() const;
  /// What the zone shows at `instant`. Throws std::out_of_range only for an
  /// instant whose year the C library cannot hold (local zone with a POSIX
  /// rule string).
  zone_time at(std::time_t instant) const;

  friend bool operator==(const time_zone&, const time_zone&) = default;

 private:
  friend std::optional<time_zone> load_zone(std::string_view name);
  friend class detail::zone_lookup;
  explicit time_zone(const detail::zone_rules* rules) : rules_(rules) {}

  const detail::zone_rules* rules_ = nullptr;  // nullptr: the local zone
};

/// The zone of the zone database named `name` ("Europe/Berlin", "UTC");
/// nullopt when there is no such zone. Names are the database's: letters,
/// digits and "_-+" in components separated by single '/', so no path
/// outside the database and no POSIX rule string is taken for one. Safe to
/// call from any thread; the first load of a name reads its file, later
/// ones share it.
std::optional<time_zone> load_zone(std::string_view name);

/// The process's local zone (the same as a default-made time_zone).
time_zone local_zone();

/// Parses `text`; throws bad_cronexpr with the reason.
template <typename Traits = cron_standard_traits>
cronexpr make_cron(std::string_view text);

/// The next instant after `after` whose wall-clock time in `zone` `cex`
/// allows, up to the end of 2099; -1 if none. A time inside a gap never
/// runs. A repeated time runs at its first instant only (a search that
/// starts in the second pass skips the rest of it), unless the hour field
/// allows every hour: such a job runs through both passes, so that its runs
/// stay evenly spaced in real time. Throws bad_cronexpr for an expression
/// with an empty field. Reentrant.
template <typename Traits = cron_standard_traits>
std::time_t cron_next(const cronexpr& cex, const std::time_t& after,
                      const time_zone& zone);

/// cron_next in the local zone, as TZ is at the time of the call.
template <typename Traits = cron_standard_traits>
std::time_t cron_next(const cronexpr& cex, const std::time_t& after);

// Defined in cron.cpp for cron_standard_traits; a program with a trait set
// of its own includes cron_parser.h and cron_search.h for the definitions.
extern template cronexpr make_cron<cron_standard_traits>(std::string_view);
extern template std::time_t cron_next<cron_standard_traits>(const cronexpr&,
                                                            const std::time_t&,
                                                            const time_zone&);
extern template std::time_t cron_next<cron_standard_traits>(const cronexpr&,
                                                            const std::time_t&);

}  // namespace cron
