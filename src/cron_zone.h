// The one part of the cron engine that asks the platform about time zones:
// whether a wall-clock time occurs, when, and at which UTC offset. The rest
// of the engine is plain calendar arithmetic.
#pragma once

#include <cstdint>
#include <ctime>

namespace cron::detail {

/// The local wall-clock time of `instant` in local seconds and its UTC
/// offset; false when the platform cannot convert it.
bool local_time_of(std::time_t instant, std::int64_t& local, long& offset);

/// UTC offset in seconds of the local zone at `instant`; throws
/// bad_cronexpr("Invalid time expression") when it cannot be converted.
long utc_offset_at(std::time_t instant);

/// First instant in (low, high] whose offset differs from the offset at
/// `low`, given one offset change in between.
std::time_t find_transition(std::time_t low, std::time_t high);

struct local_resolution {
  bool exists = false;
  std::time_t earliest = 0;  // exists: first instant showing the time
  long earliest_offset = 0;
  long later_offset = 0;     // exists: offset found at a later instant
  std::int64_t gap_end = 0;  // !exists: first wall-clock time after the gap
};

/// Finds whether the wall-clock time `local` occurs and its first instant,
/// starting from the offset `guess`.
local_resolution resolve_local(std::int64_t local, long guess);

// The one-second retries after a repeated time that already passed.
inline constexpr std::int64_t kRetrySeconds = 7200;

}  // namespace cron::detail
