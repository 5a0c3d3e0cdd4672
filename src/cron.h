// Cron expressions with seconds and an optional year: parser and
// next-occurrence search. Header-only.
#pragma once

#include <bitset>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cron {

class bad_cronexpr : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct cron_standard_traits;

struct day_of_month_options {
  bool last_day = false;
  bool nearest_weekday = false;
  std::uint8_t nearest_day = 0;
  bool restricted = false;
};

struct day_of_week_options {
  std::uint8_t nth = 0;
  bool last = false;
  bool restricted = false;
};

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

template <typename Traits = cron_standard_traits>
cronexpr make_cron(std::string_view text);

template <typename Traits = cron_standard_traits>
std::time_t cron_next(const cronexpr& cex, const std::time_t& after);

}  // namespace cron
