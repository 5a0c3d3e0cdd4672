// Watches the jobs file on an event loop and reports each change once, after
// it has settled.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

class EventLoop;

/// Sees an in-place write, a new file renamed over the old one, and a file
/// reached through symbolic links that are swapped (as container platforms
/// swap a "..data" link to update mounted configuration). It watches the
/// folder of every link on the way to the file, since a rename or a swapped
/// link changes the folder and not the file; after the folders have been
/// quiet for the settle time it compares the file's identity, size and
/// modification time with the last ones, and its content when those
/// differ, and calls back only when the content (or the file's presence)
/// has changed.
///
/// Its handles are the event loop's, with their rules (event_loop.h).
class FileWatch {
 public:
  using Callback = std::function<void()>;
  static constexpr std::chrono::milliseconds kSettle{200};

  /// `loop` must outlive the watch. `onChange` runs on the loop, once per
  /// settled change; it must not throw nor destroy the watch (let it record
  /// the change for the loop's own turn, as a reload request does).
  FileWatch(EventLoop& loop, std::filesystem::path file, Callback onChange,
            std::chrono::milliseconds settle = kSettle);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  /// Takes the file as it is now as the base and starts watching; start it
  /// before the first load, so that a change in between is not missed.
  /// Throws std::runtime_error "Cannot watch FOLDER: REASON" when the
  /// file's own folder cannot be watched.
  void start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
