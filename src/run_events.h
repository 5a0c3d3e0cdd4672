// The life of one run as others see it: started, then finished with an
// outcome. The scheduler tells every observer; the run ledger is one.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "time_util.h"

class Logger;
struct ScriptResult;

enum class RunOutcome {
  Ok,        // the script ran to its end
  Failed,    // a script error, an unreadable script
  TimedOut,  // passed its job's time limit
  CutShort,  // still running when a stop's grace ran out
  Skipped,   // was due while its previous run still went on
  Lost,      // started, and its process or host went away before the end
  Running,   // started and not finished yet (the ledger's view)
};

/// "ok", "failed", "timed out", "cut short", "skipped", "lost", "running".
std::string_view runOutcomeName(RunOutcome outcome);

/// A job never runs twice at once, so (jobName, due) names one run.
struct RunStarted {
  std::string jobName;  // the job's identity: runs outlive job vectors
  std::time_t due = 0;  // the second it was due; for --run, when it started
  timeutil::TimePoint started;
};

struct RunFinished {
  std::string jobName;
  std::time_t due = 0;
  RunOutcome outcome = RunOutcome::Failed;
  std::string errorMessage;  // empty for Ok and Skipped
  double durationSeconds = 0.0;
};

/// Told about every run the scheduler starts or skips, on the loop's
/// thread. A skipped run is reported as finished only.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void runStarted(const RunStarted& run) = 0;
  virtual void runFinished(const RunFinished& run) = 0;
};

/// Logs "Job 'NAME' finished in ..." or "Job 'NAME' failed: ...": the one
/// place that writes a run's outcome line.
void logRunOutcome(Logger& logger, std::string_view jobName,
                   const ScriptResult& result);
