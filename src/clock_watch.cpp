// Noticing wall-clock steps: the boot-clock comparison and the timerfd that
// wakes the loop when the clock is set.
#include "clock_watch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "event_loop.h"
#include "time_util.h"

namespace {

using timeutil::kNanosPerSecond;

// Steps up to this are noise: the pass's own second rounding.
constexpr std::int64_t kToleranceNs = kNanosPerSecond;
// An NTP slew moves the wall clock by at most 500 ppm against the boot
// clock; over an idle hour that alone is 1.8 s.
constexpr std::int64_t kSlewDivisor = 2000;
// The set-notice timer never expires in practice: it is there to be
// cancelled. A year ahead, re-armed whenever it fires.
constexpr std::time_t kNoticeHorizonSeconds = 365 * 24 * 3600;

std::int64_t nanoseconds(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

}  // namespace

ClockReading readClocks() {
  timespec wall{};
  timespec boot{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  return {nanoseconds(wall), nanoseconds(boot)};
}

ClockStepDetector::ClockStepDetector(ClockReading start) : last_(start) {}

std::int64_t ClockStepDetector::check(ClockReading now) {
  const std::int64_t elapsed = now.bootNs - last_.bootNs;
  const std::int64_t drift = (now.wallNs - last_.wallNs) - elapsed;
  last_ = now;
  if (std::llabs(drift) <= kToleranceNs + std::llabs(elapsed) / kSlewDivisor) {
    return 0;
  }
  // Rounded to the nearest second, away from zero at the half.
  const std::int64_t half = kNanosPerSecond / 2;
  return drift > 0 ? (drift + half) / kNanosPerSecond
                   : -((-drift + half) / kNanosPerSecond);
}

ClockWatch::ClockWatch(EventLoop& loop, std::function<void()> onNotice)
    : detector_(readClocks()), onNotice_(std::move(onNotice)) {
  fd_ = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) return;  // the comparison at each wake-up still works
  watch_ = std::make_unique<FdWatch>(loop, fd_, [this](int) { onReadable(); });
  arm();
  watch_->start(FdWatch::kReadable);
}

ClockWatch::~ClockWatch() {
  watch_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t ClockWatch::step() { return detector_.check(readClocks()); }

void ClockWatch::arm() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  itimerspec expiry{};
  expiry.it_value.tv_sec = now.tv_sec + kNoticeHorizonSeconds;
  timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry,
                  nullptr);
}

void ClockWatch::onReadable() {
  std::uint64_t expirations = 0;
  // ECANCELED: the clock was set (or the machine resumed). Either way, and
  // after a real expiry too, the timer wants arming again.
  const ssize_t got = ::read(fd_, &expirations, sizeof expirations);
  if (got < 0 && errno == EAGAIN) return;
  if (got < 0 && errno != ECANCELED) {
    // A descriptor that fails otherwise would fire again at once, forever;
    // the comparison at each wake-up goes on without it.
    watch_->stop();
    return;
  }
  arm();
  if (onNotice_) onNotice_();
}

std::size_t countDueTimes(const cron::cronexpr& cex,
                          const cron::time_zone& zone, std::time_t first,
                          std::time_t until, std::size_t cap) {
  if (first <= 0 || first > until) return 0;
  std::size_t count = 1;
  std::time_t at = first;
  while (count <= cap) {
    at = cron::cron_next(cex, at, zone);
    if (at <= 0 || at > until) break;
    ++count;
  }
  return count;
}

FoldCounter::Folded FoldCounter::count(const cron::cronexpr& cex,
                                       const std::string& zoneName,
                                       const cron::time_zone& zone,
                                       std::time_t first, std::time_t now) {
  if (now != second_) {
    second_ = now;
    spent_ = 0;
    counts_.clear();
  }
  const Key key{&cex, zoneName, first};
  if (const auto found = counts_.find(key); found != counts_.end()) {
    return found->second;
  }
  const std::size_t cap = spent_ < kBudget ? kCap : kSpentCap;
  const std::size_t counted = countDueTimes(cex, zone, first, now, cap);
  spent_ += counted;
  const Folded folded{.runs = std::min(counted, cap), .more = counted > cap};
  counts_.emplace(key, folded);
  return folded;
}
