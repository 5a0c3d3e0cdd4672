#include "scheduler.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <string>

#include "logger.h"
#include "lua_runner.h"
#include "time_util.h"

namespace {

// Process-wide requests. Lock-free atomics are safe to store from a signal
// handler and from other threads alike.
std::atomic<int> g_stopRequested{0};
std::atomic<int> g_reloadRequested{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kSleepSliceMs = 50;
constexpr int kWaitLimitMs = 1000;      // the next run is still ahead
constexpr int kShortWaitLimitMs = 250;  // a job is due, or none is scheduled

// Interrupt (Ctrl+C), quit (Ctrl+\), hang-up (terminal closed) and
// termination (shutdown, service managers) only ask the loop to stop, so
// that a running script always finishes and its result is logged.
extern "C" void handleConsoleEvent(int /*signal*/) {
  g_stopRequested.store(1, std::memory_order_relaxed);
}

extern "C" void ignoreSignal(int /*signal*/) {}

// Sleeps for `duration`; a signal that interrupts the sleep resumes it for
// the time that is left.
void sleepFor(std::chrono::nanoseconds duration) {
  timespec remaining{static_cast<std::time_t>(duration.count() / 1'000'000'000),
                     static_cast<long>(duration.count() % 1'000'000'000)};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// The pass and the wait read one clock: a wait that ends on the second
// must find the job due.
std::time_t currentTime() {
  return static_cast<std::time_t>(timeutil::currentSeconds());
}

}  // namespace

Scheduler::Scheduler(CronJobs& jobs, LuaRunner& runner, Logger& logger)
    : jobs_(jobs), runner_(runner), logger_(logger) {}

void Scheduler::run() {
  logger_.info("Scheduler started with " + std::to_string(jobs_.size()) +
               " job(s)");
  while (!stopRequested()) {
    if (reloadRequested()) handleReload();
    jobs_.executeDueJobs(runner_, currentTime());
    waitForNextRun();
  }
  logger_.info("Scheduler stopped");
}

ExecutionReport Scheduler::runOnce() {
  return jobs_.executeDueJobs(runner_, currentTime());
}

void Scheduler::stop() { stopFlag_.store(true); }

void Scheduler::requestReload() { g_reloadRequested.store(1); }

bool Scheduler::stopRequested() const {
  return stopFlag_.load() || g_stopRequested.load() != 0;
}

bool Scheduler::reloadRequested() const {
  return g_reloadRequested.load() != 0;
}

void Scheduler::installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = handleConsoleEvent;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    sigaction(signal, &action, nullptr);
  }
  // Console write errors are ignored; a reader that goes away must not end
  // the scheduler, and the file sink goes on. A handler that does nothing
  // rather than SIG_IGN: an ignored signal stays ignored across exec, so
  // the programs a script starts (io.popen, os.execute) would lose their
  // SIGPIPE and could write forever into a pipe nobody reads.
  struct sigaction pipeAction {};
  pipeAction.sa_handler = ignoreSignal;
  sigemptyset(&pipeAction.sa_mask);
  sigaction(SIGPIPE, &pipeAction, nullptr);
}

void Scheduler::waitForNextRun() {
  using std::chrono::system_clock;
  const std::time_t now = currentTime();
  const std::optional<std::time_t> next = jobs_.nextRun();
  const bool ahead = next && *next > now;
  const int limitMs = ahead ? kWaitLimitMs : kShortWaitLimitMs;
  // Polled in short slices so that stop and reload requests are seen within
  // one slice. The count is nominal: at most limitMs / kSleepSliceMs slices.
  // The slice that reaches the next run is cut short, so that the job starts
  // on its second rather than up to a whole wait later.
  for (int elapsedMs = 0; elapsedMs < limitMs; elapsedMs += kSleepSliceMs) {
    if (stopRequested() || reloadRequested()) return;
    std::chrono::nanoseconds slice = std::chrono::milliseconds(kSleepSliceMs);
    if (ahead) {
      const auto untilDue =
          system_clock::from_time_t(*next) - system_clock::now();
      if (untilDue <= std::chrono::nanoseconds::zero()) return;
      slice = std::min(
          slice,
          std::chrono::duration_cast<std::chrono::nanoseconds>(untilDue));
    }
    sleepFor(slice);
  }
}

void Scheduler::handleReload() {
  g_reloadRequested.store(0);
  logger_.info("Reloading job configuration");
  try {
    jobs_.load(currentTime());
    logger_.info("Configuration reloaded: " + std::to_string(jobs_.size()) +
                 " job(s)");
  } catch (const std::exception& e) {
    logger_.error(std::string("Reload failed, keeping the previous jobs: ") +
                  e.what());
  }
}
