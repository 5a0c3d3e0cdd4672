// The one part of the cron engine that asks about time zones: at which
// wall-clock time an instant shows, and whether and when a wall-clock time
// occurs (once, never: in a gap, or twice: in a repeated stretch). The rest
// of the engine is plain calendar arithmetic on wall-clock times.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

#include "cron.h"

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
  // skipped: the wall-clock times [begin, end) never show.
  // repeated: [begin, end) show twice, the second pass
  // starting at the instant `change`.
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::time_t change = 0;
};

// The offset changes of a zone from the zone database, read once
// (cron_zone.cpp). Segment k holds the instants [starts[k], starts[k + 1])
// at the offset offsets[k]; starts has one entry more than offsets, and its
// first and last entries stand for minus and plus infinity. wall_starts[k]
// is the wall-clock time segment k begins with. Between two segments the
// wall clock jumps ahead (a gap) or back (a repeated stretch, shown by
// both). slots[i] is the segment of the instant kTableStart + i *
// kSlotSeconds, where a search for an instant or a wall-clock time starts
// walking.
struct zone_table {
  std::vector<std::int64_t> starts;
  std::vector<long> offsets;
  std::vector<std::int64_t> wall_starts;
  std::vector<std::size_t> slots;
};

inline constexpr std::int64_t kMinusInfinity =
    std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kPlusInfinity =
    std::numeric_limits<std::int64_t>::max();
// 1900-01-01 00:00:00 UTC, and the mean Gregorian year.
inline constexpr std::int64_t kTableStart = -2208988800;
inline constexpr std::int64_t kSlotSeconds = 31556952;
// Instants further from the epoch than this (some million years) are not
// converted, so that local seconds never overflow.
inline constexpr std::int64_t kMaxInstant = std::int64_t{1} << 55;

/// Answers about one zone for the length of one search. Cheap to make; the
/// local zone is settled when it is made, from TZ as it is then.
class zone_lookup {
 public:
  explicit zone_lookup(const time_zone& zone);

  /// False when the instant cannot be converted.
  bool at(std::time_t instant, instant_lookup& result) {
    if (table_ == nullptr) return libc_at(instant, result);
    if (instant < -kMaxInstant || instant > kMaxInstant) return false;
    segment_ = segment_of(table_->starts, instant);
    result.offset = table_->offsets[segment_];
    result.local = instant + result.offset;
    return true;
  }

  /// What the zone says about the wall-clock time `start` of `instant`
  /// (the result of at(instant)), repeated stretch included.
  local_lookup around(std::time_t instant, const instant_lookup& start) {
    if (table_ == nullptr) return libc_around(instant, start);
    return find(start.local);
  }

  /// The first instant showing `local`, or the gap it lies in; a repeated
  /// time may come back as unique, with its first instant.
  local_lookup first_of(std::int64_t local) {
    if (table_ == nullptr) return libc_first_of(local);
    return find(local);
  }

  /// Everything about `local`. Throws bad_cronexpr("Invalid time
  /// expression"), as around and first_of do, when the C library cannot
  /// convert a time near `local`.
  local_lookup find(std::int64_t local) {
    if (table_ == nullptr) return libc_find(local);
    const zone_table& t = *table_;
    const std::size_t last = t.offsets.size() - 1;
    std::size_t k = segment_;
    if (!(t.wall_starts[k] <= local &&
          (k == last || local < t.wall_starts[k + 1]))) {
      k = segment_of(t.wall_starts, local);
    }
    segment_ = k;
    local_lookup result;
    const std::int64_t wall_end =
        k == last ? kPlusInfinity : t.starts[k + 1] + t.offsets[k];
    if (local >= wall_end) {
      result.what = local_lookup::kind::skipped;
      result.begin = wall_end;
      result.end = t.wall_starts[k + 1];
      result.change = static_cast<std::time_t>(t.starts[k + 1]);
      return result;
    }
    result.first = static_cast<std::time_t>(local - t.offsets[k]);
    if (k > 0 && local < t.starts[k] + t.offsets[k - 1]) {
      result.what = local_lookup::kind::repeated;
      result.second = result.first;
      result.first = static_cast<std::time_t>(local - t.offsets[k - 1]);
      result.change = static_cast<std::time_t>(t.starts[k]);
      result.begin = t.wall_starts[k];
      result.end = t.starts[k] + t.offsets[k - 1];
    }
    return result;
  }

 private:
  /// Index of the last entry of `bounds` (the table's starts or wall
  /// starts) at or below `value`, walking from the segment of its slot.
  std::size_t segment_of(const std::vector<std::int64_t>& bounds,
                         std::int64_t value) const {
    const std::int64_t slot = std::clamp<std::int64_t>(
        (value - kTableStart) / kSlotSeconds, 0,
        static_cast<std::int64_t>(table_->slots.size()) - 1);
    std::size_t k = table_->slots[static_cast<std::size_t>(slot)];
    const std::size_t last = bounds.size() - 1;
    while (k > 0 && bounds[k] > value) --k;
    while (k < last && bounds[k + 1] <= value) ++k;
    return k;
  }

  bool libc_at(std::time_t instant, instant_lookup& result);
  local_lookup libc_around(std::time_t instant, const instant_lookup& start);
  local_lookup libc_first_of(std::int64_t local);
  local_lookup libc_find(std::int64_t local);

  const zone_table* table_ = nullptr;  // nullptr: ask the C library
  std::size_t segment_ = 0;            // table: the segment looked at last
  long guess_ = 0;  // C library: an offset in force near the last lookup
};

}  // namespace cron::detail
