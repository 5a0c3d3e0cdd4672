#include "cron_zone.h"

#include <algorithm>

#include "cron.h"
#include "cron_calendar.h"

#include <time.h>

namespace cron::detail {

namespace {

// Every UTC-offset change the search relies on is assumed to be at least
// this far from the next one, and no repeated hour is longer (the longest
// since 1970 are about three hours).
constexpr std::int64_t kTransitionSpacingSeconds = 6 * 3600;

/// resolve_local near an offset change.
local_resolution resolve_near_change(std::int64_t local, long guess) {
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

}  // namespace

bool local_time_of(std::time_t instant, std::int64_t& local, long& offset) {
  std::tm broken{};
  if (localtime_r(&instant, &broken) == nullptr) return false;
  local = to_local_seconds({broken.tm_year + std::int64_t{1900},
                            broken.tm_mon + 1, broken.tm_mday, broken.tm_hour,
                            broken.tm_min, broken.tm_sec});
  offset = broken.tm_gmtoff;
  return true;
}

long utc_offset_at(std::time_t instant) {
  std::tm broken{};
  if (localtime_r(&instant, &broken) == nullptr) {
    throw bad_cronexpr("Invalid time expression");
  }
  return broken.tm_gmtoff;
}

std::time_t find_transition(std::time_t low, std::time_t high) {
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

local_resolution resolve_local(std::int64_t local, long guess) {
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

}  // namespace cron::detail
