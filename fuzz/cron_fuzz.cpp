// Feeds arbitrary text to make_cron and arbitrary instants to cron_next.
// Input: one byte choosing the time zone (bits 0-3: TZ; bit 4: read the
// expression in a named zone instead, chosen by bits 5-7), eight bytes of
// instant (little endian), then the expression text.
#include <stdlib.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cron.h"

namespace {

constexpr const char* kZones[] = {"UTC", "America/New_York",
                                  "Australia/Lord_Howe",
                                  "XST6XDT3,M3.2.0/2,M11.1.0/2"};

constexpr const char* kNamedZones[] = {"Europe/Berlin", "Australia/Lord_Howe",
                                       "Asia/Kolkata", "America/New_York"};

void useZone(std::size_t index) {
  static std::size_t current = sizeof kZones;  // none yet
  if (index == current) return;
  current = index;
  setenv("TZ", kZones[index], 1);
  tzset();
}

// A result must be later than the start and show an allowed wall-clock time
// in the zone it was sought in.
void checkResult(const cron::cronexpr& cex, const cron::time_zone& zone,
                 std::time_t after, std::time_t next) {
  if (next == -1) return;
  if (next <= after) __builtin_trap();
  const cron::zone_time shown = zone.at(next);
  if (zone.is_local()) {
    // The local zone says what the C library says.
    std::tm broken{};
    if (localtime_r(&next, &broken) == nullptr) __builtin_trap();
    if (broken.tm_year + 1900 != shown.year ||
        broken.tm_mon + 1 != shown.month || broken.tm_mday != shown.day ||
        broken.tm_hour != shown.hour || broken.tm_min != shown.minute ||
        broken.tm_sec != shown.second || broken.tm_gmtoff != shown.utc_offset) {
      __builtin_trap();
    }
  }
  if (shown.year < 1970 || shown.year > 2099) __builtin_trap();
  if (!cex.seconds[static_cast<std::size_t>(shown.second)] ||
      !cex.minutes[static_cast<std::size_t>(shown.minute)] ||
      !cex.hours[static_cast<std::size_t>(shown.hour)] ||
      !cex.months[static_cast<std::size_t>(shown.month - 1)] ||
      !cex.years[static_cast<std::size_t>(shown.year - 1970)]) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 9) return 0;
  useZone((data[0] & 0xf) % (sizeof kZones / sizeof kZones[0]));
  cron::time_zone zone;
  if ((data[0] & 0x10) != 0) {
    const auto named =
        cron::load_zone(kNamedZones[(data[0] >> 5) % (sizeof kNamedZones /
                                                      sizeof kNamedZones[0])]);
    if (!named) __builtin_trap();
    zone = *named;
  }
  std::uint64_t raw = 0;
  std::memcpy(&raw, data + 1, sizeof raw);
  const auto after = static_cast<std::time_t>(raw);
  const std::string_view text(reinterpret_cast<const char*>(data + 9),
                              size - 9);
  cron::cronexpr cex;
  try {
    cex = cron::make_cron(text);
  } catch (const cron::bad_cronexpr&) {
    return 0;
  }
  if (cex.expr != text) __builtin_trap();
  const bool lastOrNth = cex.dow_options.last || cex.dow_options.nth != 0;
  if (lastOrNth && cex.days_of_week.count() != 1) __builtin_trap();
  const bool specialDay =
      cex.dom_options.last_day || cex.dom_options.nearest_weekday;
  if (cex.days_of_month.none() != specialDay) __builtin_trap();
  try {
    const std::time_t next = cron::cron_next(cex, after, zone);
    checkResult(cex, zone, after, next);
    // The plain overload is the local zone.
    if (zone.is_local() && cron::cron_next(cex, after) != next) {
      __builtin_trap();
    }
    // Chaining from a result walks on to the following occurrence.
    if (next != -1) {
      checkResult(cex, zone, next, cron::cron_next(cex, next, zone));
    }
  } catch (const cron::bad_cronexpr&) {
  }
  return 0;
}
