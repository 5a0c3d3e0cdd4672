// Time zones for the cron engine, from two sources:
// - the zone database through CCTZ, for named zones and for a local zone
//   whose TZ names a zone file (or is unset: the system's zone). Each zone
//   is read once into a table of its offset changes, so that a search
//   costs a few table look-ups and no call into a library; gaps and
//   repeated stretches come straight from the table, however close two
//   changes are. Loaded
//   zones are kept for the life of the process, so time_zone values can
//   hold plain pointers to them.
// - the C library's localtime_r, for a local zone CCTZ cannot read: a
//   POSIX rule string such as "EST5EDT,M3.2.0,M11.1.0" in TZ (CCTZ would
//   read that as UTC without a word).
// No other file of the engine asks about zones, and nothing here changes
// TZ.
#include "cron_zone.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "cron.h"
#include "cron_calendar.h"

namespace cron::detail {

struct zone_rules {
  std::string name;
  cctz::time_zone zone;
  zone_table table;
};

namespace {

// The tables cover the changes of these years, well beyond the years an
// expression can name; earlier and later instants keep the first and last
// offsets.
constexpr int kTableFirstYear = 1900;
constexpr int kTableEndYear = 2200;

cctz::time_point<cctz::seconds> time_point_of(std::int64_t instant) {
  return cctz::time_point<cctz::seconds>(cctz::seconds(instant));
}

std::int64_t instant_of(const cctz::time_point<cctz::seconds>& point) {
  return point.time_since_epoch().count();
}

zone_table build_table(const cctz::time_zone& zone) {
  const cctz::time_zone utc = cctz::utc_time_zone();
  auto point = cctz::convert(cctz::civil_second(kTableFirstYear, 1, 1), utc);
  const auto end = cctz::convert(cctz::civil_second(kTableEndYear, 1, 1), utc);
  zone_table table;
  table.starts.push_back(kMinusInfinity);
  table.offsets.push_back(zone.lookup(point).offset);
  cctz::time_zone::civil_transition transition;
  while (zone.next_transition(point, &transition)) {
    const auto change = zone.lookup(transition.to).trans;
    if (change <= point || change >= end) break;
    point = change;
    const long offset = zone.lookup(change).offset;
    if (offset == table.offsets.back()) continue;  // a new name only
    // A segment shorter than the change after it would make the wall-clock
    // starts run backwards; no zone of the database has one, and should
    // one appear, its offset gives way to the next one.
    while (table.starts.size() > 1 &&
           instant_of(change) + offset <=
               table.starts.back() + table.offsets.back()) {
      table.starts.pop_back();
      table.offsets.pop_back();
    }
    table.starts.push_back(instant_of(change));
    table.offsets.push_back(offset);
  }
  table.starts.push_back(kPlusInfinity);
  for (std::size_t k = 0; k < table.offsets.size(); ++k) {
    table.wall_starts.push_back(k == 0 ? kMinusInfinity
                                       : table.starts[k] + table.offsets[k]);
  }
  std::size_t segment = 0;
  for (int slot = 0; slot <= kTableEndYear - kTableFirstYear; ++slot) {
    const std::int64_t instant = kTableStart + slot * kSlotSeconds;
    while (table.starts[segment + 1] <= instant) ++segment;
    table.slots.push_back(segment);
  }
  return table;
}

/// The rules of the zone file `name` (a database name or a path), loaded
/// once; nullptr when CCTZ cannot read it.
const zone_rules* load_rules(std::string_view name) {
  static std::mutex mutex;
  // Never destroyed: time_zone values point into it until the very end.
  static auto* loaded =
      new std::map<std::string, std::unique_ptr<zone_rules>, std::less<>>;
  const std::lock_guard lock(mutex);
  if (const auto it = loaded->find(name); it != loaded->end()) {
    return it->second.get();
  }
  cctz::time_zone zone;
  if (!cctz::load_time_zone(std::string(name), &zone)) return nullptr;
  auto rules = std::make_unique<zone_rules>(
      zone_rules{std::string(name), zone, build_table(zone)});
  return loaded->emplace(std::string(name), std::move(rules))
      .first->second.get();
}

/// The table rules of the local zone as TZ is now, or nullptr when only the
/// C library understands TZ.
const zone_rules* local_rules() {
  // getenv("TZ") costs more than the rest of a search (it compares its way
  // through the whole environment), so each thread remembers where TZ was
  // and takes the environment as unchanged while the array, its length, its
  // last entry and the TZ entry all are the same pointers: any setenv,
  // putenv or unsetenv changes one of them. (Text edited in place in a
  // putenv buffer goes unseen, as it does by localtime_r until tzset.)
  struct cached {
    bool filled = false;
    char** environment = nullptr;
    std::size_t count = 0;        // entries before the final nullptr
    const char* last = nullptr;   // environment[count - 1]
    std::ptrdiff_t index = -1;    // of the TZ entry, -1: unset
    const char* entry = nullptr;  // environment[index]
    const zone_rules* rules = nullptr;
  };
  thread_local cached cache;
  char** const environment = environ;
  if (cache.filled && environment == cache.environment &&
      environment != nullptr && environment[cache.count] == nullptr &&
      (cache.count == 0 || environment[cache.count - 1] == cache.last) &&
      (cache.index < 0 || environment[cache.index] == cache.entry)) {
    return cache.rules;
  }
  cache = cached{};
  cache.filled = true;
  cache.environment = environment;
  const char* tz = nullptr;
  if (environment != nullptr) {
    for (char** e = environment; *e != nullptr; ++e, ++cache.count) {
      if (std::strncmp(*e, "TZ=", 3) == 0 && cache.index < 0) {
        cache.index = e - environment;
        cache.entry = *e;
        tz = *e + 3;
      }
    }
    if (cache.count > 0) cache.last = environment[cache.count - 1];
  }
  // As the C library reads TZ: unset means the system's zone file, a
  // leading ':' is dropped, and an empty value means UTC.
  std::string_view name = tz != nullptr ? tz : "/etc/localtime";
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  cache.rules = name.empty() ? nullptr : load_rules(name);
  return cache.rules;
}

bool is_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t component = 0;  // length of the current path component
  for (const char c : name) {
    if (c == '/') {
      if (component == 0) return false;  // leading '/' or "//"
      component = 0;
      continue;
    }
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                         c == '+';
    if (!allowed) return false;
    ++component;
  }
  return component != 0;
}

/// UTC offset in seconds of the C library's local zone at `instant`.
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

// The C library answers only "which offset holds at this instant", so the
// search probes a few instants around each wall-clock time. That finds
// every instant showing the time provided that every UTC-offset change is
// at least this far from the next one, and that no gap or repeated stretch
// is longer (the longest since 1970 are about three hours).
constexpr std::int64_t kTransitionSpacingSeconds = 6 * 3600;

}  // namespace

zone_lookup::zone_lookup(const time_zone& zone) {
  const zone_rules* rules = zone.is_local() ? local_rules() : zone.rules_;
  if (rules != nullptr) table_ = &rules->table;
}

bool zone_lookup::libc_at(std::time_t instant, instant_lookup& result) {
  std::tm broken{};
  if (localtime_r(&instant, &broken) == nullptr) return false;
  result.local = to_local_seconds(
      {broken.tm_year + std::int64_t{1900}, broken.tm_mon + 1, broken.tm_mday,
       broken.tm_hour, broken.tm_min, broken.tm_sec});
  result.offset = broken.tm_gmtoff;
  guess_ = result.offset;
  return true;
}

local_lookup zone_lookup::libc_around(std::time_t instant,
                                      const instant_lookup& start) {
  // The same offset some hours before and after: no change near, so the
  // time shows once (gaps and repeated stretches are shorter than that).
  if (utc_offset_at(instant - kTransitionSpacingSeconds) == start.offset &&
      utc_offset_at(instant + kTransitionSpacingSeconds) == start.offset) {
    local_lookup result;
    result.first = instant;
    return result;
  }
  return libc_find(start.local);
}

local_lookup zone_lookup::libc_first_of(std::int64_t local) {
  // The offset some hours before the time: when it still holds at the time,
  // the time shows first at that offset (and maybe again later).
  const long before = utc_offset_at(
      static_cast<std::time_t>(local - guess_ - kTransitionSpacingSeconds));
  if (utc_offset_at(static_cast<std::time_t>(local - before)) == before) {
    guess_ = before;
    local_lookup result;
    result.first = static_cast<std::time_t>(local - before);
    return result;
  }
  return libc_find(local);
}

local_lookup zone_lookup::libc_find(std::int64_t local) {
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

namespace cron {

std::string time_zone::name() const {
  if (rules_ != nullptr) return rules_->name;
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return "localtime";
  std::string_view value = tz;
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  return value.empty() ? "UTC" : std::string(value);
}

zone_time time_zone::at(std::time_t instant) const {
  const detail::zone_rules* rules =
      rules_ != nullptr ? rules_ : detail::local_rules();
  zone_time result;
  if (rules != nullptr) {
    const auto found = rules->zone.lookup(detail::time_point_of(instant));
    result.year = found.cs.year();
    result.month = found.cs.month();
    result.day = found.cs.day();
    result.hour = found.cs.hour();
    result.minute = found.cs.minute();
    result.second = found.cs.second();
    // CCTZ counts weekdays from Monday.
    result.weekday =
        (static_cast<int>(cctz::get_weekday(cctz::civil_day(found.cs))) + 1) %
        utils::kDaysPerWeek;
    result.utc_offset = found.offset;
    result.is_dst = found.is_dst;
    result.abbreviation = found.abbr;
    return result;
  }
  std::tm broken{};
  if (localtime_r(&instant, &broken) == nullptr) {
    throw std::out_of_range("Time is outside the calendar: " +
                            std::to_string(instant));
  }
  result.year = broken.tm_year + std::int64_t{1900};
  result.month = broken.tm_mon + 1;
  result.day = broken.tm_mday;
  result.hour = broken.tm_hour;
  result.minute = broken.tm_min;
  result.second = broken.tm_sec;
  result.weekday = broken.tm_wday;
  result.utc_offset = broken.tm_gmtoff;
  result.is_dst = broken.tm_isdst > 0;
  result.abbreviation = broken.tm_zone != nullptr ? broken.tm_zone : "";
  return result;
}

std::optional<time_zone> load_zone(std::string_view name) {
  if (!detail::is_zone_name(name)) return std::nullopt;
  const detail::zone_rules* rules = detail::load_rules(name);
  if (rules == nullptr) return std::nullopt;
  return time_zone(rules);
}

time_zone local_zone() { return time_zone(); }

}  // namespace cron
