// The stop signal handlers and their count.
#include "stop_signals.h"

#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "background_thread.h"
#include "event_loop.h"
#include "time_util.h"

namespace stopsignals {
namespace {

// Lock-free atomics are safe to touch from a signal handler and from other
// threads alike.
std::atomic<int> g_stopRequested{0};
std::atomic<bool> g_reopenRequested{false};
std::atomic<std::int64_t> g_firstStopNs{0};
std::atomic<EventLoop*> g_loop{nullptr};
std::atomic<void (*)() noexcept> g_interruptHook{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<EventLoop*>::is_always_lock_free);

// The third request wakes the thread of setAtOnce; sem_post is
// async-signal-safe.
sem_t g_atOnce;
std::atomic<bool> g_atOnceReady{false};
std::once_flag g_atOnceThread;
std::mutex g_atOnceMutex;
std::function<void()> g_atOnceAction;  // guarded by g_atOnceMutex

void endAtOnce() {
  while (sem_wait(&g_atOnce) != 0) {
  }
  {
    const std::lock_guard lock(g_atOnceMutex);
    if (g_atOnceAction) {
      try {
        g_atOnceAction();
      } catch (const std::exception&) {
        // Ending is all that is left to do.
      }
    }
  }
  ::_exit(1);
}

void record() noexcept {
  std::int64_t none = 0;
  // clock_gettime is async-signal-safe.
  g_firstStopNs.compare_exchange_strong(none, steadyNowNs());
  if (g_stopRequested.fetch_add(1) == 2 && g_atOnceReady.load()) {
    sem_post(&g_atOnce);
  }
  if (auto hook = g_interruptHook.load()) hook();
  // uv_async_send, behind wake(), is async-signal-safe.
  if (EventLoop* loop = g_loop.load()) loop->wake();
}

extern "C" void handleStopSignal(int /*signal*/) { record(); }

extern "C" void ignoreSignal(int /*signal*/) {}

extern "C" void handleReopenSignal(int /*signal*/) {
  g_reopenRequested.store(true);
  if (EventLoop* loop = g_loop.load()) loop->wake();
}

}  // namespace

void install() {
  struct sigaction action {};
  action.sa_handler = handleStopSignal;
  // Restarted, so that a read a script is doing in the meantime goes on.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    // Under nohup the hang-up was meant to be ignored; keep it so.
    if (signal == SIGHUP && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  installQuietHandlers();
}

void setAtOnce(std::function<void()> action) {
  std::call_once(g_atOnceThread, [] {
    sem_init(&g_atOnce, 0, 0);
    startBackgroundThread(endAtOnce).detach();
    g_atOnceReady.store(true);
  });
  const std::lock_guard lock(g_atOnceMutex);
  g_atOnceAction = std::move(action);
}

void installQuietHandlers() {
  // Console write errors are ignored; a reader that goes away must not end
  // the scheduler, and the file sink goes on. Timer signals that some
  // library or a stray `kill` sends must not end it either. A handler that
  // does nothing rather than SIG_IGN: an ignored signal stays ignored
  // across exec, and the commands a script starts must get the default
  // actions.
  struct sigaction ignoreAction {};
  ignoreAction.sa_handler = ignoreSignal;
  ignoreAction.sa_flags = SA_RESTART;
  sigemptyset(&ignoreAction.sa_mask);
  for (int signal : {SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF}) {
    sigaction(signal, &ignoreAction, nullptr);
  }
  struct sigaction reopenAction {};
  reopenAction.sa_handler = handleReopenSignal;
  reopenAction.sa_flags = SA_RESTART;
  sigemptyset(&reopenAction.sa_mask);
  sigaction(SIGUSR2, &reopenAction, nullptr);
}

bool takeReopenRequest() { return g_reopenRequested.exchange(false); }

void setLoop(EventLoop* loop) { g_loop.store(loop); }

void setInterruptHook(void (*hook)() noexcept) { g_interruptHook.store(hook); }

int count() { return g_stopRequested.load(); }

std::int64_t firstAtNs() { return g_firstStopNs.load(); }

std::int64_t steadyNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * timeutil::kNanosPerSecond +
         now.tv_nsec;
}

}  // namespace stopsignals
