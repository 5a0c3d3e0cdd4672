// Notices when the wall clock steps: compares it with the boot clock, which
// never steps and counts on through a suspend, at every check, and asks the
// kernel to wake the loop whenever the wall clock is set. Also counts the
// due times that a late run folds into one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>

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

/// The counts of folded due times for the runs that start in one second:
/// jobs with the same expression, zone and missed due time share one count,
/// and the searches of one second are bounded, so that thousands of jobs
/// folded at once (after a suspend or a jump) cost milliseconds.
class FoldCounter {
 public:
  struct Folded {
    std::size_t runs = 0;  // exact, or the cap when `more`
    bool more = false;     // more than `runs`
  };
  /// Counted no further than this.
  static constexpr std::size_t kCap = 10000;
  /// Once a second's budget is spent, later counts stop at kSpentCap.
  static constexpr std::size_t kBudget = 100000;
  static constexpr std::size_t kSpentCap = 100;

  /// countDueTimes from `first` up to `now`; `zoneName` tells zones apart.
  Folded count(const cron::cronexpr& cex, const std::string& zoneName,
               const cron::time_zone& zone, std::time_t first, std::time_t now);

 private:
  using Key = std::tuple<const cron::cronexpr*, std::string, std::time_t>;
  std::time_t second_ = 0;  // the counts below are up to this second
  std::size_t spent_ = 0;
  std::map<Key, Folded> counts_;
};
