// Stop requests from the operating system: interrupt, quit, hang-up and
// termination. Their handlers only count the request and wake the loop, so
// that no request is lost and no script is interrupted by one.
#pragma once

#include <cstdint>
#include <functional>

class EventLoop;

namespace stopsignals {

/// Installs the handlers (with SA_RESTART, so that a read in progress goes
/// on): the stop signals; SIGUSR2, which asks for the log file to be
/// reopened (after logrotate moved it); and empty ones for SIGPIPE,
/// SIGALRM, SIGVTALRM and SIGPROF, which must not end the scheduler. SIGHUP
/// that was ignored when the program started (nohup) stays ignored.
/// Idempotent.
void install();
/// Only the handlers of SIGUSR2 and the signals that are ignored, for the
/// start-up before the stop signals are taken. Idempotent.
void installQuietHandlers();

/// True once after each SIGUSR2 (several in a row count as one).
bool takeReopenRequest();

/// The loop that a request wakes; null to wake none. Set it before the loop
/// runs and clear it before the loop is destroyed.
void setLoop(EventLoop* loop);

/// A function the handlers call after counting a request; it must be
/// async-signal-safe. The Lua runner puts its deadline hook on the threads
/// executing then, so that plain Lua sees the stop.
void setInterruptHook(void (*hook)() noexcept);

/// What a third request does: `action` runs on a thread of its own (the
/// loop's may be stuck in a C function that no stop can interrupt), and
/// the process ends with status 1 right after it, without unwinding. Set
/// it once the loop's objects exist; null clears it (then a third request
/// only ends the process).
void setAtOnce(std::function<void()> action);

/// Requests received so far: 0 none, 1 a stop, 2 a stop that cuts short
/// at once, 3 the end at once. Safe to read from anywhere, a Lua hook included.
int count();
/// Steady-clock time (nanoseconds) of the first request; 0 when none.
std::int64_t firstAtNs();

/// Steady-clock nanoseconds, the clock of firstAtNs().
std::int64_t steadyNowNs();

}  // namespace stopsignals
