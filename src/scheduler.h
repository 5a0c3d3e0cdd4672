// The loop of scheduler mode: passes over due jobs, short waits, stop and
// reload requests.
#pragma once

#include <atomic>

#include "jobs.h"

class Logger;
class LuaRunner;

class Scheduler {
 public:
  Scheduler(CronJobs& jobs, LuaRunner& runner, Logger& logger);

  /// Runs passes until a stop is requested.
  void run();
  /// One pass at the current time.
  ExecutionReport runOnce();

  /// Callable from any thread.
  void stop();
  /// Callable from any thread; honoured at the start of the next turn.
  void requestReload();
  bool stopRequested() const;
  bool reloadRequested() const;

  /// Interrupt, quit, hang-up and termination only request a stop; a reader
  /// of standard output that goes away no longer kills the process.
  static void installSignalHandlers();

 private:
  void waitForNextRun();
  void handleReload();

  CronJobs& jobs_;
  LuaRunner& runner_;
  Logger& logger_;
  std::atomic<bool> stopFlag_{false};
};
