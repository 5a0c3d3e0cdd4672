// The life of one run as others see it: started, then finished with an
// outcome. The scheduler tells every observer; the run ledger is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "time_util.h"

class Logger;
enum class LogLevel : std::int32_t;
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

/// Where a run's job stood in the job store's list when the run started,
/// or kUnknownJobIndex: a hint that spares an observer a look-up by name.
/// A reload may move the job since, so check the name at that place.
inline constexpr std::size_t kUnknownJobIndex = static_cast<std::size_t>(-1);

/// A job never runs twice at once, so (jobName, due) names one run.
struct RunStarted {
  std::string jobName;  // the job's identity: runs outlive job vectors
  std::time_t due = 0;  // the second it was due; for --run, when it started
  timeutil::TimePoint started;
  std::uint32_t attempt = 1;  // 2 and on: tries again after a failure
  // Asked for rather than due: --run, or a hook run after a failure. Such a
  // run is recorded as it starts; a due run's first attempt was claimed.
  bool manual = false;
  std::size_t jobIndex = kUnknownJobIndex;
};

struct RunFinished {
  std::string jobName;
  std::time_t due = 0;
  RunOutcome outcome = RunOutcome::Failed;
  std::string errorMessage;  // empty for Ok and Skipped
  double durationSeconds = 0.0;
  std::uint32_t attempt = 1;
  std::size_t jobIndex = kUnknownJobIndex;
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
/// The same with `note` after the first line ("; attempt 1 of 4, next in
/// 30 s"), a failure logged at `failureLevel`.
void logRunOutcome(Logger& logger, std::string_view jobName,
                   const ScriptResult& result, std::string_view note,
                   LogLevel failureLevel);
