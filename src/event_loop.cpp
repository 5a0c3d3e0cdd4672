// The event loop and its handles, over libuv.
#include "event_loop.h"

#include <stdexcept>
#include <utility>

#include <uv.h>

// The libuv boundary. Every handle lives in a heap block that starts with
// the libuv handle and is freed by uv_close's callback, never before: libuv
// still touches a closing handle on the loop's next turn. Callbacks from
// libuv are plain C function pointers; a C++ exception must not unwind
// through libuv's frames, so each callback catches what it calls and drops
// it after the message is logged by the callee (callees here never throw
// on purpose; the catch is the last line of defence against a terminate).

namespace {

template <typename Block>
void closeBlock(Block* block) {
  auto* handle = reinterpret_cast<uv_handle_t*>(&block->handle);
  uv_close(handle, [](uv_handle_t* closed) {
    delete static_cast<Block*>(closed->data);
  });
}

// Runs a handle's callback. Afterwards the loop's turn is asked to end:
// runUntil must test its condition again, and a turn whose timers ran
// before its poll would otherwise go on to block in the poll, however much
// the callbacks changed.
template <typename Fn, typename... Args>
void callSafely(uv_loop_t* loop, const Fn& fn, Args... args) noexcept {
  try {
    if (fn) fn(args...);
  } catch (const std::exception&) {
    // Nothing sensible is left to do inside a libuv callback.
  }
  uv_stop(loop);
}

}  // namespace

void EventLoop::LoopDeleter::operator()(uv_loop_s* loop) const noexcept {
  // Close whatever an owner forgot, let libuv finish closing, then free.
  uv_walk(
      loop,
      [](uv_handle_t* handle, void*) {
        if (!uv_is_closing(handle)) uv_close(handle, nullptr);
      },
      nullptr);
  uv_run(loop, UV_RUN_DEFAULT);
  uv_loop_close(loop);
  delete loop;
}

EventLoop::EventLoop() : loop_(new uv_loop_t) {
  if (uv_loop_init(loop_.get()) != 0) {
    delete loop_.release();
    throw std::runtime_error("Cannot set up the event loop");
  }
  wakeup_ = new uv_async_t;
  wakeup_->data = this;
  uv_async_init(loop_.get(), wakeup_, &EventLoop::onWake);
}

EventLoop::~EventLoop() {
  uv_close(reinterpret_cast<uv_handle_t*>(wakeup_), [](uv_handle_t* handle) {
    delete reinterpret_cast<uv_async_t*>(handle);
  });
}

void EventLoop::runUntil(const std::function<bool()>& done) {
  while (!done()) {
    uv_run(loop_.get(), UV_RUN_ONCE);
  }
}

void EventLoop::poll() { uv_run(loop_.get(), UV_RUN_NOWAIT); }

void EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(task));
  }
  uv_async_send(wakeup_);
}

void EventLoop::wake() { uv_async_send(wakeup_); }

void EventLoop::onWake(uv_async_s* async) {
  static_cast<EventLoop*>(async->data)->runPosted();
}

void EventLoop::runPosted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(postedMutex_);
    tasks.swap(posted_);
  }
  for (const auto& task : tasks) callSafely(loop_.get(), task);
}

// --- LoopTimer ----------------------------------------------------------

struct LoopTimer::Handle {
  uv_timer_t handle;
  std::function<void()> callback;
};

LoopTimer::LoopTimer(EventLoop& loop, std::function<void()> callback)
    : handle_(new Handle{{}, std::move(callback)}) {
  uv_timer_init(loop.raw(), &handle_->handle);
  handle_->handle.data = handle_;
}

LoopTimer::~LoopTimer() { closeBlock(handle_); }

void LoopTimer::start(std::chrono::milliseconds delay,
                      std::chrono::milliseconds repeat) {
  // The loop's clock is read once per turn; a delay counted from a stale
  // reading would fire early.
  uv_update_time(handle_->handle.loop);
  uv_timer_start(
      &handle_->handle,
      [](uv_timer_t* timer) {
        callSafely(timer->loop, static_cast<Handle*>(timer->data)->callback);
      },
      static_cast<std::uint64_t>(delay.count() < 0 ? 0 : delay.count()),
      static_cast<std::uint64_t>(repeat.count() < 0 ? 0 : repeat.count()));
}

void LoopTimer::stop() { uv_timer_stop(&handle_->handle); }

bool LoopTimer::active() const {
  return uv_is_active(reinterpret_cast<const uv_handle_t*>(&handle_->handle));
}

// --- FdWatch ------------------------------------------------------------

struct FdWatch::Handle {
  uv_poll_t handle;
  std::function<void(int)> callback;
};

FdWatch::FdWatch(EventLoop& loop, int fd, std::function<void(int)> callback)
    : handle_(new Handle{{}, std::move(callback)}) {
  if (uv_poll_init(loop.raw(), &handle_->handle, fd) != 0) {
    delete handle_;
    throw std::runtime_error("Cannot watch a descriptor");
  }
  handle_->handle.data = handle_;
}

FdWatch::~FdWatch() { closeBlock(handle_); }

void FdWatch::start(int events) {
  int uvEvents = 0;
  if (events & kReadable) uvEvents |= UV_READABLE | UV_DISCONNECT;
  if (events & kWritable) uvEvents |= UV_WRITABLE;
  uv_poll_start(&handle_->handle, uvEvents,
                [](uv_poll_t* poll, int status, int ready) {
                  int seen = 0;
                  if (status < 0 || (ready & (UV_READABLE | UV_DISCONNECT)))
                    seen |= kReadable;
                  if (status < 0 || (ready & UV_WRITABLE)) seen |= kWritable;
                  callSafely(poll->loop,
                             static_cast<Handle*>(poll->data)->callback, seen);
                });
}

void FdWatch::stop() { uv_poll_stop(&handle_->handle); }

// --- SignalWatch --------------------------------------------------------

struct SignalWatch::Handle {
  uv_signal_t handle;
  std::function<void()> callback;
};

SignalWatch::SignalWatch(EventLoop& loop, int signal,
                         std::function<void()> callback)
    : handle_(new Handle{{}, std::move(callback)}) {
  uv_signal_init(loop.raw(), &handle_->handle);
  handle_->handle.data = handle_;
  uv_signal_start(
      &handle_->handle,
      [](uv_signal_t* watch, int) {
        callSafely(watch->loop, static_cast<Handle*>(watch->data)->callback);
      },
      signal);
}

SignalWatch::~SignalWatch() { closeBlock(handle_); }

// --- FolderWatch ------------------------------------------------------

struct FolderWatch::Handle {
  uv_fs_event_t handle;
  std::function<void()> callback;
};

FolderWatch::FolderWatch(EventLoop& loop, std::function<void()> callback)
    : handle_(new Handle{{}, std::move(callback)}) {
  uv_fs_event_init(loop.raw(), &handle_->handle);
  handle_->handle.data = handle_;
}

FolderWatch::~FolderWatch() { closeBlock(handle_); }

std::string FolderWatch::start(const std::string& folder) {
  const int status = uv_fs_event_start(
      &handle_->handle,
      [](uv_fs_event_t* watch, const char*, int, int) {
        callSafely(watch->loop, static_cast<Handle*>(watch->data)->callback);
      },
      folder.c_str(), 0);
  return status < 0 ? uv_strerror(status) : "";
}

// --- BeforeWait ---------------------------------------------------------

struct BeforeWait::Handle {
  uv_prepare_t handle;
  std::function<void()> callback;
};

BeforeWait::BeforeWait(EventLoop& loop, std::function<void()> callback)
    : handle_(new Handle{{}, std::move(callback)}) {
  uv_prepare_init(loop.raw(), &handle_->handle);
  handle_->handle.data = handle_;
  uv_prepare_start(&handle_->handle, [](uv_prepare_t* prepare) {
    // Not callSafely: a uv_stop here would make the coming wait return at
    // once, and every turn would spin.
    try {
      const auto& task = static_cast<Handle*>(prepare->data)->callback;
      if (task) task();
    } catch (const std::exception&) {
      // Nothing sensible is left to do inside a libuv callback.
    }
  });
}

BeforeWait::~BeforeWait() { closeBlock(handle_); }
