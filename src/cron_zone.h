// The one part of the cron engine that asks about time zones: at which
// wall-clock time an instant shows, and whether and when a wall-clock time
// occurs (once, never: in a gap, or twice: in a repeated stretch). The rest
// of the engine is plain calendar arithmetic on wall-clock times.
#pragma once

#include <cstdint>
#include <ctime>

namespace cron::detail {

// Wall-clock times are "local seconds" (cron_calendar.h):
// instant = local seconds - UTC offset.

/// What the zone says about one instant.
struct instant_lookup {
  std::int64_t local = 0;
  long offset = 0;  // seconds east of UTC
};

/// What the zone says about one wall-clock time.
struct local_lookup {
  enum class kind { unique, skipped, repeated };
  kind what = kind::unique;
  std::time_t first = 0;   // unique, repeated: the first instant showing it
  std::time_t second = 0;  // repeated: its instant in the second pass
  // skipped: the wall-clock times [gap_begin, gap_end) never show.
  // repeated: [repeat_begin, repeat_end) show twice, the second pass
  // starting at the instant `change`.
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::time_t change = 0;
};

/// Answers about one zone for the length of one search. Cheap to make.
class zone_lookup {
 public:
  zone_lookup() = default;  // the C library's local zone, as TZ is now

  /// False when the instant cannot be converted.
  bool at(std::time_t instant, instant_lookup& result);
  /// Throws bad_cronexpr("Invalid time expression") when the platform
  /// cannot convert a time near `local`.
  local_lookup find(std::int64_t local);

 private:
  long guess_ = 0;  // an offset in force near the last time looked at
};

}  // namespace cron::detail
