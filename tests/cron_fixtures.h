// Helpers for the cron engine tests: local times as text and bitsets as
// value lists.
#pragma once

#include <time.h>

#include <bitset>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace crontest {

/// "YYYY-MM-DD HH:MM:SS" as a local time that occurs once, or with a
/// " +HHMM" / " -HHMM" suffix naming the UTC offset, for repeated times.
inline std::time_t instantOf(std::string_view text) {
  std::tm broken{};
  char sign = 0;
  int offset = 0;
  const std::string copy(text);
  const int fields =
      std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%d %c%d", &broken.tm_year,
                  &broken.tm_mon, &broken.tm_mday, &broken.tm_hour,
                  &broken.tm_min, &broken.tm_sec, &sign, &offset);
  broken.tm_year -= 1900;
  broken.tm_mon -= 1;
  if (fields == 8) {
    const int seconds = (offset / 100 * 60 + offset % 100) * 60;
    return timegm(&broken) - (sign == '-' ? -seconds : seconds);
  }
  broken.tm_isdst = -1;
  return std::mktime(&broken);
}

/// The local time of `instant` with its offset, or "-1".
inline std::string textOf(std::time_t instant) {
  if (instant == -1) return "-1";
  std::tm broken{};
  if (localtime_r(&instant, &broken) == nullptr) return "unconvertible";
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %z", &broken);
  return buffer;
}

/// The values whose bits are set, as "a-b" runs joined by commas; value v is
/// bit v - first.
template <std::size_t N>
std::string valuesOf(const std::bitset<N>& bits, int first) {
  std::string text;
  std::size_t i = 0;
  while (i < N) {
    if (!bits[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end + 1 < N && bits[end + 1]) ++end;
    if (!text.empty()) text += ',';
    text += std::to_string(static_cast<int>(i) + first);
    if (end > i) {
      text += (end == i + 1 ? ',' : '-');
      text += std::to_string(static_cast<int>(end) + first);
    }
    i = end + 1;
  }
  return text;
}

}  // namespace crontest
