#include "cron_zone.h"

#include <algorithm>

#include "cron.h"
#include "cron_calendar.h"

#include <time.h>

namespace cron::detail {

namespace {

// The C library answers only "which offset holds at this instant", so the
// search probes a few instants around each wall-clock time. That finds
// every instant showing the time provided that every UTC-offset change is
// at least this far from the next one, and that no gap or repeated stretch
// is longer (the longest since 1970 are about three hours).
constexpr std::int64_t kTransitionSpacingSeconds = 6 * 3600;

/// UTC offset in seconds of the local zone at `instant`.
long utc_offset_at(std::time_t instant) {
  std::tm broken{};
  if (localtime_r(&instant, &broken) == nullptr) {
    throw bad_cronexpr("Invalid time expression");
  }
  return broken.tm_gmtoff;
}

/// First instant in (low, high] whose offset differs from the offset at
/// `low`, given one offset change in between.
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

}  // namespace

bool zone_lookup::at(std::time_t instant, instant_lookup& result) {
  std::tm broken{};
  if (localtime_r(&instant, &broken) == nullptr) return false;
  result.local = to_local_seconds(
      {broken.tm_year + std::int64_t{1900}, broken.tm_mon + 1, broken.tm_mday,
       broken.tm_hour, broken.tm_min, broken.tm_sec});
  result.offset = broken.tm_gmtoff;
  guess_ = result.offset;
  return true;
}

local_lookup zone_lookup::find(std::int64_t local) {
  const auto instant = [&](long offset) {
    return static_cast<std::time_t>(local - offset);
  };
  // The offsets in force some hours before, near and some hours after the
  // time: one of them is the offset of each instant that shows it.
  const long before =
      utc_offset_at(instant(guess_ + kTransitionSpacingSeconds));
  const long near = utc_offset_at(instant(guess_));
  const long after = utc_offset_at(instant(guess_ - kTransitionSpacingSeconds));
  local_lookup result;
  if (before == near && near == after) {
    guess_ = near;
    result.first = instant(near);
    return result;
  }
  long shows[3];
  int count = 0;
  for (const long offset : {before, near, after}) {
    if (std::find(shows, shows + count, offset) != shows + count) continue;
    if (utc_offset_at(instant(offset)) == offset) shows[count++] = offset;
  }
  if (count == 0) {
    // In a gap the offset before the change maps the time past it and the
    // offset after maps it before it.
    result.what = local_lookup::kind::skipped;
    result.begin = local;
    result.end = local + 1;
    if (after > before && utc_offset_at(instant(after)) == before &&
        utc_offset_at(instant(before)) == after) {
      const std::time_t change =
          find_transition(instant(after), instant(before));
      result.begin = change + before;
      result.end = std::max<std::int64_t>(local + 1, change + after);
    }
    guess_ = after;
    return result;
  }
  const long early = *std::max_element(shows, shows + count);
  const long late = *std::min_element(shows, shows + count);
  if (count == 1) {
    guess_ = shows[0];
    result.first = instant(shows[0]);
    return result;
  }
  // Shown twice: first at the larger offset, then again after the clocks
  // went back to the smaller one.
  result.what = local_lookup::kind::repeated;
  result.first = instant(early);
  result.second = instant(late);
  result.change = find_transition(result.first, result.second);
  result.begin = result.change + late;
  result.end = result.change + early;
  guess_ = late;
  return result;
}

}  // namespace cron::detail
