// Threads of the program's own besides the loop's, started with every
// signal blocked: the stop handlers set the hook of the Lua state, so they
// must run on the loop's thread, the one that executes Lua.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

/// A std::thread running `fn`, with all signals blocked in it. Throws
/// what std::thread throws.
template <typename Fn>
std::thread startBackgroundThread(Fn&& fn) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  struct Restore {
    const sigset_t& mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  return std::thread(std::forward<Fn>(fn));
}
