// The deadline alarm of plain Lua.
#include "run_alarm.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// Repeats after the first firing: often enough that a script which keeps
// taking the hook away cannot go on for long, rarely enough to cost
// nothing.
constexpr long kRepeatNs = 10'000'000;

std::atomic<void (*)() noexcept> g_onAlarm{nullptr};

extern "C" void handleAlarm(int /*signal*/) {
  if (auto onAlarm = g_onAlarm.load()) onAlarm();
}

int alarmSignal() { return SIGRTMIN + 1; }

timespec toTimespec(std::int64_t ns) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  time.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return time;
}

}  // namespace

RunAlarm::RunAlarm(void (*onAlarm)() noexcept) {
  g_onAlarm.store(onAlarm);
  struct sigaction action {};
  action.sa_handler = handleAlarm;
  // Restarted, so that a read a script is doing at the time goes on.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(alarmSignal(), &action, nullptr);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = alarmSignal();
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  timer_t timer{};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
    timer_ = timer;
    made_ = true;
  }
}

RunAlarm::~RunAlarm() {
  if (made_) timer_delete(static_cast<timer_t>(timer_));
}

void RunAlarm::arm(std::int64_t atNs) {
  if (!made_) return;
  itimerspec timing{};
  timing.it_value = toTimespec(atNs > 0 ? atNs : 1);
  timing.it_interval = toTimespec(kRepeatNs);
  timer_settime(static_cast<timer_t>(timer_), TIMER_ABSTIME, &timing, nullptr);
  armedNs_.store(atNs);
}

void RunAlarm::disarm() {
  if (!made_ || armedNs_.load() == 0) return;
  itimerspec timing{};
  timer_settime(static_cast<timer_t>(timer_), 0, &timing, nullptr);
  armedNs_.store(0);
}
