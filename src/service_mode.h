// Scheduler mode as a service: reloads on SIGUSR1 and when the jobs file
// changes, the service manager's handshake and watchdog, and the logger's
// pending output, all on the scheduler's loop.
#pragma once

#include <memory>
#include <string_view>

#include "notify.h"
#include "scheduler.h"

class CronJobs;
class EventLoop;
class FileWatch;
class Logger;
class LoopTimer;
class SignalWatch;

class ServiceMode : private LoopListener {
 public:
  /// Starts taking reload requests (SIGUSR1 and, with `watch`, changes to
  /// the jobs file) at once: build it before the first load of `jobs`, so
  /// that a change in between is not missed; requests that come before
  /// run() are honoured when it starts. A jobs file that cannot be watched
  /// is warned about and leaves SIGUSR1. All three must outlive it.
  ServiceMode(EventLoop& loop, CronJobs& jobs, Logger& logger, bool watch);
  ~ServiceMode() override;
  ServiceMode(const ServiceMode&) = delete;
  ServiceMode& operator=(const ServiceMode&) = delete;

  /// Runs `scheduler`, which must be on the same loop, until it stops.
  void run(Scheduler& scheduler);

 private:
  class LoggerService;

  void requestReload(std::string_view why);
  void running() override;
  void reloading() override;
  void reloaded(std::string_view line) override;
  void stopping() override;

  EventLoop& loop_;
  CronJobs& jobs_;
  Logger& logger_;
  ServiceNotifier notifier_;
  Scheduler* scheduler_ = nullptr;  // set while run() runs
  bool reloadPending_ = false;      // requested before run()
  std::unique_ptr<SignalWatch> reloadSignal_;
  std::unique_ptr<FileWatch> fileWatch_;
  std::unique_ptr<LoopTimer> watchdog_;
  std::unique_ptr<LoggerService> loggerService_;
};
