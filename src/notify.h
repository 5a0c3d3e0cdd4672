// The service manager's handshake: readiness, reloads, stopping and the
// watchdog, told through sd_notify.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

class Logger;

/// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once, when built,
/// and opens libsystemd only when NOTIFY_SOCKET is set. Without it, or
/// when the library cannot be loaded (logged as a warning), every call is
/// a no-op that sends nothing. The
/// first failure to send is logged as a warning; later ones are not, so that
/// a watchdog ping cannot flood the log.
class ServiceNotifier {
 public:
  /// `logger` must outlive the notifier.
  explicit ServiceNotifier(Logger& logger);

  /// True when a service manager listens (NOTIFY_SOCKET is set) and
  /// libsystemd is loaded.
  bool active() const;
  /// How often to call watchdog(): half of WATCHDOG_USEC, in whole
  /// milliseconds and at least 1, when the watchdog is meant for this
  /// process; nothing otherwise.
  std::optional<std::chrono::milliseconds> watchdogInterval() const;

  /// READY=1, once the scheduler runs and again after each reload, with an
  /// optional one-line STATUS= for `systemctl status`.
  void ready(std::string_view status = {});
  /// RELOADING=1 with MONOTONIC_USEC=, just before a reload.
  void reloading();
  /// STOPPING=1, when the scheduler begins to stop.
  void stopping();
  /// WATCHDOG=1.
  void watchdog();

 private:
  void send(const std::string& message);

  Logger& logger_;
  bool active_ = false;
  std::optional<std::chrono::milliseconds> watchdogInterval_;
  bool warned_ = false;
};
