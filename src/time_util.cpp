// Date, clock and duration texts.
#include "time_util.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

namespace timeutil {
namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;

// The result, with its terminating NUL, has to fit in 64 bytes. A pattern that expands to nothing
// is refused as well, because strftime returns 0 both for an empty result and for one that does
// not fit.
std::string formatWithStrftime(const std::tm& tm, const char* format) {
  std::array<char, 64> buffer{};
  const std::size_t length =
      std::strftime(buffer.data(), buffer.size(), format, &tm);
  if (length == 0) throw std::runtime_error("Failed to format timestamp");
  return std::string(buffer.data(), length);
}

// Floor division, so that an instant before the epoch still has its
// milliseconds in 0-999.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
  // Integer division rounds toward zero, so a negative value with a remainder ends up one too
  // high: -1 / 1000 gives 0, and the correction makes it -1. The divisor must be positive.
  std::int64_t quotient = value / divisor;
  if (value % divisor != 0 && value < 0) --quotient;
  return quotient;
}

// Writes the last two decimal digits, zero-padded: 7 becomes "07". The value must not be negative,
// or the characters would fall below '0'.
void appendTwoDigits(std::string& text, long value) {
  text.push_back(static_cast<char>('0' + value / 10 % 10));
  text.push_back(static_cast<char>('0' + value % 10));
}

// "+01:00", from the broken-down time's offset east of UTC.
void appendOffset(std::string& text, long offsetSeconds) {
  text.push_back(offsetSeconds < 0 ? '-' : '+');
  // The sign is written once and the rest works on the magnitude, so -12600 becomes "-03:30" with
  // no minus sign inside the hours or minutes.
  const long magnitude = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  appendTwoDigits(text, magnitude / 3600);
  text.push_back(':');
  appendTwoDigits(text, magnitude / 60 % 60);
  // Some historical zone offsets are not whole minutes. Seconds are added just for those: 1172
  // becomes "+00:19:32".
  if (magnitude % 60 != 0) {
    text.push_back(':');
    appendTwoDigits(text, magnitude % 60);
  }
}

// The shared path of the public date and clock texts: split the instant into whole seconds, break
// those down in local time, then add the milliseconds and the offset if asked for. strftime knows
// no fractions of a second, which is why the milliseconds are appended by hand and the pattern has
// to end with the seconds.
std::string format(TimePoint time, bool withMillis, const char* pattern,
                   bool withOffset = false) {
  const std::int64_t nanos = time.time_since_epoch().count();
  const std::int64_t seconds = floorDiv(nanos, kNanosPerSecond);
  const std::tm local = localTime(seconds);
  std::string text = formatWithStrftime(local, pattern);
  if (withMillis) {
    // Both terms are floored, so the difference stays within 0 to 999. Half a second before the
    // epoch gives seconds -1 and millis -500 + 1000 = 500. Finer digits are cut off, not rounded,
    // so the seconds already written never need a carry.
    const std::int64_t millis =
        floorDiv(nanos, kNanosPerMilli) - seconds * 1000;
    const char digits[] = {'.', static_cast<char>('0' + millis / 100),
                           static_cast<char>('0' + millis / 10 % 10),
                           static_cast<char>('0' + millis % 10)};
    // The array has no terminating NUL, hence the explicit length of 4.
    text.append(digits, sizeof digits);
  }
  // Taken from the same broken-down time as the text, so the offset is the one in force at that
  // instant, summer time included.
  if (withOffset) appendOffset(text, local.tm_gmtoff);
  return text;
}

// Fixed notation in the classic locale, whatever locale the process has.
std::string fixed(double value, int decimals) {
  std::array<char, 64> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                    std::chars_format::fixed, decimals);
  // to_chars writes no terminating NUL; result.ptr marks the end of the text.
  return std::string(buffer.data(), result.ptr);
}

}  // namespace

// Floors instead of truncating, which matches how format() splits an instant into seconds.
std::int64_t currentSeconds() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// Turns a steady-clock time into wall time, mostly without reading the system clock: one reading
// fixes the offset between the two clocks, and times less than kRefresh after it are computed from
// that offset. A step of the wall clock therefore shows only at the next reading.
TimePoint WallFromSteady::at(std::chrono::steady_clock::time_point steady) {
  const auto since = steady - steadyAt_;
  // The first call has no offset yet, and a time earlier than the last reading does not use the
  // stored one either; both go on to a fresh reading.
  if (read_ && since >= std::chrono::nanoseconds::zero() && since < kRefresh) {
    return TimePoint(steady.time_since_epoch() + offset_);
  }
  // Read after `steady`, as a caller that read both clocks would have.
  const TimePoint wall(std::chrono::system_clock::now());
  steadyAt_ = steady;
  // With steady at 100 s and wall at 1000 s the offset is 900 s, so a later steady time of 100.5 s
  // gives 1000.5 s if it is still within kRefresh.
  offset_ = wall.time_since_epoch() -
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                steady.time_since_epoch());
  read_ = true;
  return wall;
}

// Uses localtime_r, which fills the caller's own struct; localtime would return a buffer shared
// between threads.
std::tm localTime(std::int64_t seconds) {
  std::tm tm{};
  const std::time_t instant = static_cast<std::time_t>(seconds);
  localtime_r(&instant, &tm);
  return tm;
}

// Local time without an offset, so the two passes through the hour repeated when summer time ends
// look alike; formatIso8601 tells them apart.
std::string formatDateTime(TimePoint time, bool withMillis) {
  return format(time, withMillis, "%Y-%m-%d %H:%M:%S");
}

// Goes through TimePoint's nanoseconds, so seconds must stay within about 9.2 billion either side
// of the epoch, roughly the years 1677 to 2262.
std::string formatDateTime(std::int64_t seconds) {
  return formatDateTime(TimePoint(std::chrono::seconds(seconds)), false);
}

std::string formatClock(TimePoint time, bool withMillis) {
  return format(time, withMillis, "%H:%M:%S");
}

// Gives texts such as "2024-03-01T09:05:07.042+01:00": local time, with the offset that makes the
// instant unambiguous.
std::string formatIso8601(TimePoint time, bool withMillis) {
  return format(time, withMillis, "%Y-%m-%dT%H:%M:%S", true);
}

std::string formatIso8601(std::int64_t seconds) {
  return formatIso8601(TimePoint(std::chrono::seconds(seconds)), false);
}

// Uses the same cut-offs and units as duration() in the status page's script; change both together
// to keep the page and these texts alike. 0.25 gives "250.0 ms" and 12.5 gives "12.50 s".
std::string formatDuration(double seconds) {
  // Written as a negation because every comparison with NaN is false; a plain seconds < 0 would
  // let NaN through to the conversion below.
  if (!(seconds >= 0)) return "n/a";  // negative, or not a number
  if (seconds < 0.001) return "<1 ms";
  if (seconds < 1) return fixed(seconds * 1000, 1) + " ms";
  if (seconds < 60) return fixed(seconds, 2) + " s";
  // Clamped so that the conversion stays defined for absurd durations.
  const auto whole = static_cast<std::int64_t>(std::min(seconds, 9.0e18));
  // Fractions are dropped and minutes are not folded into hours: 7325.9 gives "122m 5s".
  return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
}

}  // namespace timeutil
