// The next-occurrence search: the calendar search of cron_calendar.h held
// against what the zone says about each candidate (gaps, repeated times).
// Included by cron.cpp; include it yourself only to instantiate cron_next
// for a trait set of your own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "cron.h"
#include "cron_calendar.h"
#include "cron_zone.h"

namespace cron {

template <typename Traits>
std::time_t cron_next(const cronexpr& cex, const std::time_t& after) {
  if (detail::is_empty(cex)) {
    throw bad_cronexpr("Invalid empty cron expression");
  }
  const std::time_t start = after;
  std::int64_t start_local = 0;
  long start_offset = 0;
  if (!detail::local_time_of(start, start_local, start_offset)) return -1;
  const detail::field_masks masks = detail::masks_of(cex);
  const auto next_allowed = [&](std::int64_t local, std::int64_t& found) {
    return detail::next_allowed<Traits>(cex, masks, local, found);
  };

  long guess = start_offset;
  std::int64_t from = start_local + 1;
  // Each round passes at least one offset change or one wall-clock second;
  // the cap only guards against a zone that breaks the spacing assumption.
  for (int round = 0; round < 100000; ++round) {
    std::int64_t local = 0;
    if (!next_allowed(from, local)) return -1;
    const detail::local_resolution r = detail::resolve_local(local, guess);
    if (!r.exists) {
      from = r.gap_end;
      continue;
    }
    if (r.earliest > start) return r.earliest;
    guess = r.later_offset;
    // The time already showed at or before `after`: `after` lies in the
    // second pass of a repeated hour, whose wall-clock times all showed
    // before it. Retrying one second later, up to kRetrySeconds, walks
    // through that pass; it ends once no allowed time is left before the
    // pass ends, or gives up if one lies beyond the retries.
    if (r.earliest_offset <= start_offset) {
      from = local + 1;
      continue;
    }
    const std::time_t change = detail::find_transition(r.earliest, start);
    const std::int64_t pass_end = change + r.earliest_offset;
    std::int64_t beyond = 0;
    if (next_allowed(start_local + detail::kRetrySeconds + 1, beyond) &&
        beyond < pass_end) {
      return -1;
    }
    from = std::max(pass_end, local + 1);
  }
  return -1;
}

}  // namespace cron
