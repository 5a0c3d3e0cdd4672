// Notices when the wall clock steps: compares it with the boot clock, which
// never steps and counts on through a suspend, at every check, and asks the
// kernel to wake the loop whenever the wall clock is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "cron.h"

class EventLoop;
class FdWatch;

/// The two clocks read together, in nanoseconds.
struct ClockReading {
  std::int64_t wallNs = 0;  // CLOCK_REALTIME
  std::int64_t bootNs = 0;  // CLOCK_BOOTTIME
};

ClockReading readClocks();

/// The comparison itself, on readings passed in.
class ClockStepDetector {
 public:
  explicit ClockStepDetector(ClockReading start);

  /// How far the wall clock stepped since the last check, in whole seconds
  /// (negative: back), or 0 when it kept pace with the boot clock within a
  /// second (plus the 500 ppm an NTP slew may take). Each check becomes the
  /// reference of the next.
  std::int64_t check(ClockReading now);

 private:
  ClockReading last_;
};

/// A detector on the real clocks plus the kernel's notice of a set clock (a
/// timerfd with TFD_TIMER_CANCEL_ON_SET, which also fires on resume from a
/// suspend). libfaketime fakes no such notice: under it, steps are seen at
/// the loop's next wake-up only.
class ClockWatch {
 public:
  /// `onNotice` runs on the loop after the kernel reported a set clock or a
  /// resume; it should call step(). The watch must not outlive `loop`.
  ClockWatch(EventLoop& loop, std::function<void()> onNotice);
  ~ClockWatch();
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  /// As ClockStepDetector::check, on the clocks as they are now.
  std::int64_t step();

 private:
  void arm();
  void onReadable();

  ClockStepDetector detector_;
  std::function<void()> onNotice_;
  int fd_ = -1;                     // the timerfd; -1 when there is none
  std::unique_ptr<FdWatch> watch_;  // closed before fd_
};

/// The due times of `cex` in `zone` from `first` (itself one) up to `until`,
/// counting no further than `cap`: `cap` + 1 means "more than cap".
std::size_t countDueTimes(const cron::cronexpr& cex,
                          const cron::time_zone& zone, std::time_t first,
                          std::time_t until, std::size_t cap);
