// The service manager's handshake through sd_notify.
#include "notify.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <systemd/sd-daemon.h>

#include "logger.h"
#include "systemd_loader.h"

namespace {

std::uint64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000u;
}

}  // namespace

ServiceNotifier::ServiceNotifier(Logger& logger) : logger_(logger) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket != nullptr && *socket != '\0';
  if (!active_) return;
  try {
    systemd::load();
  } catch (const std::runtime_error& error) {
    // Nothing can be told without it; the scheduler runs all the same,
    // and the service manager's own start timeout says the rest.
    logger_.warn(std::string("Cannot notify the service manager: ") +
                 error.what());
    active_ = false;
    return;
  }
  std::uint64_t usec = 0;
  // Positive only when WATCHDOG_USEC is valid and WATCHDOG_PID, if set,
  // names this process: a watchdog meant for a parent is not ours to feed.
  if (sd_watchdog_enabled(0, &usec) > 0) {
    watchdogInterval_ = std::max(std::chrono::milliseconds(1),
                                 std::chrono::milliseconds(usec / 2 / 1000));
  }
}

bool ServiceNotifier::active() const { return active_; }

std::optional<std::chrono::milliseconds> ServiceNotifier::watchdogInterval()
    const {
  return watchdogInterval_;
}

void ServiceNotifier::ready(std::string_view status) {
  std::string message = "READY=1";
  if (!status.empty()) {
    // The status is one line; a newline would start another assignment.
    std::string line(status);
    std::replace(line.begin(), line.end(), '\n', ' ');
    message += "\nSTATUS=" + line;
  }
  send(message);
}

void ServiceNotifier::reloading() {
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonicMicros()));
}

void ServiceNotifier::stopping() { send("STOPPING=1"); }

void ServiceNotifier::watchdog() { send("WATCHDOG=1"); }

void ServiceNotifier::send(const std::string& message) {
  if (!active_) return;
  // The environment stays set, so sd_notify finds the socket every time.
  const int result = sd_notify(0, message.c_str());
  if (result >= 0 || warned_) return;
  warned_ = true;
  logger_.warn(std::string("Cannot notify the service manager: ") +
               std::strerror(-result));
}
