// Local date, clock and duration texts for tables and log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace timeutil {

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

/// A system-clock instant with nanosecond ticks: the time of a log message.
using TimePoint = std::chrono::time_point<std::chrono::system_clock,
                                          std::chrono::nanoseconds>;

/// The current second since the epoch, from the precise system clock.
/// time() reads a coarse clock that can lag it by a few milliseconds, so
/// everything that compares instants uses this one.
std::int64_t currentSeconds();

/// The system clock at a reading of the steady clock, without reading the
/// system clock each time: the two clocks move at one rate, so one pair of
/// readings serves the readings that follow it closely. The pair is read
/// anew once it is kRefresh old (or the steady reading is older than it),
/// which keeps the window in which a step of the system clock goes unseen
/// as short as a run's own start takes.
class WallFromSteady {
 public:
  static constexpr std::chrono::microseconds kRefresh{100};
  TimePoint at(std::chrono::steady_clock::time_point steady);

 private:
  std::chrono::steady_clock::time_point steadyAt_{};
  std::chrono::nanoseconds offset_{};  // system minus steady, at steadyAt_
  bool read_ = false;
};

/// Local broken-down time of `seconds`; an all-zero record when the
/// conversion fails.
std::tm localTime(std::int64_t seconds);

/// "YYYY-MM-DD HH:MM:SS", with ".mmm" appended when `withMillis` is set.
/// Throws std::runtime_error "Failed to format timestamp".
std::string formatDateTime(TimePoint time, bool withMillis);
std::string formatDateTime(std::int64_t seconds);

/// "HH:MM:SS", with ".mmm" appended when `withMillis` is set.
std::string formatClock(TimePoint time, bool withMillis);

/// ISO 8601 local time with its UTC offset, "2026-12-22T09:15:00+01:00",
/// with ".mmm" after the seconds when `withMillis` is set. An offset with
/// seconds (old local mean times) is written "+00:19:32".
std::string formatIso8601(TimePoint time, bool withMillis);
std::string formatIso8601(std::int64_t seconds);

/// "n/a", "<1 ms", "12.3 ms", "1.50 s" or "2m 5s".
std::string formatDuration(double seconds);

}  // namespace timeutil
