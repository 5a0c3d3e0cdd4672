// The next-occurrence search: the calendar search of cron_calendar.h held
// against what the zone says about each candidate (gaps, repeated times).
// Included by cron.cpp; include it yourself only to instantiate cron_next
// for a trait set of your own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "cron.h"
#include "cron_calendar.h"
#include "cron_zone.h"

namespace cron {

namespace detail {

/// Whether the hour field allows every hour of the day: such a job runs
/// through both passes of a repeated stretch, so that its runs stay evenly
/// spaced in real time.
template <typename Traits>
bool allows_every_hour(const cronexpr& cex) {
  return cex.hours.count() ==
         std::size_t{Traits::CRON_MAX_HOURS - Traits::CRON_MIN_HOURS + 1};
}

/// cron_next in the zone `zone` answers for.
///
/// Rules, for a wall-clock time the fields allow:
/// - a time inside a gap never runs; the search goes on after the gap;
/// - a repeated time runs at its first instant only, and a search that
///   starts in the second pass skips the rest of that pass,
/// - unless the hour field allows every hour: then the job runs on both
///   passes, at every allowed time of each.
template <typename Traits>
std::time_t next_in_zone(const cronexpr& cex, std::time_t after,
                         zone_lookup& zone) {
  instant_lookup start;
  if (!zone.at(after, start)) return -1;
  if (start.local >= kHorizonLocalSeconds<Traits>) return -1;
  const field_masks masks = masks_of(cex);
  const bool every_hour = allows_every_hour<Traits>(cex);
  const auto next_allowed = [&](std::int64_t local, std::int64_t& found) {
    return detail::next_allowed<Traits>(cex, masks, local, found);
  };

  std::int64_t from = start.local + 1;
  std::int64_t local = 0;
  const local_lookup here = zone.around(after, start);
  if (here.what == local_lookup::kind::repeated) {
    // `after` lies in a repeated stretch; the instants left in its pass
    // come first, at the offset of `after`.
    if (next_allowed(from, local) && local < here.end &&
        (every_hour || after < here.change)) {
      return static_cast<std::time_t>(local - start.offset);
    }
    if (every_hour && after < here.change && next_allowed(here.begin, local) &&
        local < here.end) {
      // The second pass, at the smaller offset.
      return static_cast<std::time_t>(local - (here.begin - here.change));
    }
    from = std::max(from, here.end);
  }
  // Each round passes a gap or one allowed wall-clock time; the cap only
  // guards against a zone that breaks the rules the lookups rely on.
  for (int round = 0; round < 1000; ++round) {
    if (!next_allowed(from, local)) return -1;
    const local_lookup r = zone.first_of(local);
    if (r.what == local_lookup::kind::skipped) {
      from = std::max(r.end, local + 1);
      continue;
    }
    if (r.first > after) return r.first;
    from = local + 1;
  }
  return -1;
}

}  // namespace detail

template <typename Traits>
std::time_t cron_next(const cronexpr& cex, const std::time_t& after,
                      const time_zone& zone) {
  if (detail::is_empty(cex)) {
    throw bad_cronexpr("Invalid empty cron expression");
  }
  detail::zone_lookup lookup(zone);
  return detail::next_in_zone<Traits>(cex, after, lookup);
}

template <typename Traits>
std::time_t cron_next(const cronexpr& cex, const std::time_t& after) {
  return cron_next<Traits>(cex, after, time_zone{});
}

}  // namespace cron
