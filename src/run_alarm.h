// An alarm for plain Lua that runs past a deadline: a POSIX timer on the
// monotonic clock whose signal goes to the thread that made the alarm. Its
// handler calls a function that must be async-signal-safe; the Lua runner
// puts its deadline hook on the threads executing then, which it may do
// asynchronously, as lua.c does on Ctrl+C.
#pragma once

#include <atomic>
#include <cstdint>

class RunAlarm {
 public:
  /// `onAlarm` is called from the signal handler, on this thread.
  explicit RunAlarm(void (*onAlarm)() noexcept);
  ~RunAlarm();
  RunAlarm(const RunAlarm&) = delete;
  RunAlarm& operator=(const RunAlarm&) = delete;

  /// Fires at `atNs` (steady clock, as stopsignals::steadyNowNs) and then
  /// every few milliseconds until disarmed: a script that takes the hook
  /// away gets it again. Async-signal-safe. No-op without a timer.
  void arm(std::int64_t atNs);
  void disarm();
  /// The instant armed, or 0.
  std::int64_t armedAt() const { return armedNs_.load(); }

 private:
  void* timer_ = nullptr;                 // timer_t, whose first value is null
  bool made_ = false;                     // a timer could be made
  std::atomic<std::int64_t> armedNs_{0};  // a stop signal's handler arms it too
};
