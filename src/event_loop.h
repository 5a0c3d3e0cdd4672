// The program's one event loop (libuv) and every handle on it: timers,
// descriptor watches, signal watches, file watches and cross-thread posts.
//
// Ownership: each handle class below owns one libuv handle and closes it in
// its destructor (libuv frees it on the loop's next turn). Whoever holds the
// handle object decides its life: the scheduler its pass timer, the Lua
// runner the watches of its child processes, the reload helper its own
// watches. The EventLoop owns only its wake-up handle and closes it last;
// it must outlive every handle made on it. Callbacks run on the loop's
// thread, one at a time, and must do little and return.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct uv_loop_s;
struct uv_async_s;
struct uv_handle_s;

class EventLoop {
 public:
  /// Throws std::runtime_error when libuv cannot set up a loop.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Runs turns until `done()` holds; `done` is tested before every turn,
  /// and a turn blocks until something happens.
  void runUntil(const std::function<bool()>& done);
  /// Runs one turn without blocking: callbacks that are ready now.
  void poll();

  /// Runs `task` on the loop's thread at its next turn. Callable from any
  /// thread (not from a signal handler).
  void post(std::function<void()> task);
  /// Ends the current blocking turn; callable from any thread and from a
  /// signal handler.
  void wake();

  uv_loop_s* raw() { return loop_.get(); }

 private:
  struct LoopDeleter {
    void operator()(uv_loop_s* loop) const noexcept;
  };
  static void onWake(uv_async_s* async);
  void runPosted();

  std::unique_ptr<uv_loop_s, LoopDeleter> loop_;
  uv_async_s* wakeup_ = nullptr;  // closed by the destructor
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
};

/// A one-shot or repeating timer on the loop's monotonic clock.
class LoopTimer {
 public:
  LoopTimer(EventLoop& loop, std::function<void()> callback);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  /// (Re)arms the timer: first after `delay`, then every `repeat` (zero:
  /// once). A running timer is re-armed.
  void start(std::chrono::milliseconds delay,
             std::chrono::milliseconds repeat = {});
  void stop();
  bool active() const;

 private:
  struct Handle;
  Handle* handle_;  // closed by the destructor
};

/// Readiness of one descriptor (a pipe, a pidfd); the caller reads and
/// writes it. The descriptor must stay open while the watch exists.
class FdWatch {
 public:
  enum Events : int { kReadable = 1, kWritable = 2 };

  FdWatch(EventLoop& loop, int fd, std::function<void(int events)> callback);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  /// Watches for `events` (a mask of Events) until stop() or another start.
  /// Errors and hang-ups are reported as readable.
  void start(int events);
  void stop();

 private:
  struct Handle;
  Handle* handle_;  // closed by the destructor
};

/// A signal delivered to the loop (for signals the program does not handle
/// itself; the stop signals have their own handlers, see stop_signals.h).
class SignalWatch {
 public:
  SignalWatch(EventLoop& loop, int signal, std::function<void()> callback);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct Handle;
  Handle* handle_;  // closed by the destructor
};

/// Changes inside one folder: an entry made, removed, renamed or written.
/// The callback says nothing of which; the owner looks for itself.
class FolderWatch {
 public:
  FolderWatch(EventLoop& loop, std::function<void()> callback);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  /// Starts watching `folder`; returns the reason when it cannot, or an
  /// empty text.
  std::string start(const std::string& folder);

 private:
  struct Handle;
  Handle* handle_;  // closed by the destructor
};

/// Runs a callback on every turn of the loop, just before the turn waits for
/// events: the place to arm watches for work that something left pending
/// during the turn. Unlike the other handles it does not end the turn, so
/// the callback must not change what runUntil tests. Of several, the one
/// made last runs first.
class BeforeWait {
 public:
  BeforeWait(EventLoop& loop, std::function<void()> callback);
  ~BeforeWait();
  BeforeWait(const BeforeWait&) = delete;
  BeforeWait& operator=(const BeforeWait&) = delete;

 private:
  struct Handle;
  Handle* handle_;  // closed by the destructor
};
