// Run outcomes: their names and the line each run ends with.
#include "run_events.h"

#include <string>

#include "logger.h"
#include "lua_runner.h"

std::string_view runOutcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Ok:
      return "ok";
    case RunOutcome::Failed:
      return "failed";
    case RunOutcome::TimedOut:
      return "timed out";
    case RunOutcome::CutShort:
      return "cut short";
    case RunOutcome::Skipped:
      return "skipped";
    case RunOutcome::Lost:
      return "lost";
    case RunOutcome::Running:
      break;
  }
  return "running";
}

void logRunOutcome(Logger& logger, std::string_view jobName,
                   const ScriptResult& result) {
  std::string message;
  message.reserve(jobName.size() + result.errorMessage.size() + 32);
  message.append("Job '").append(jobName);
  if (result.success) {
    message.append("' finished in ")
        .append(timeutil::formatDuration(result.duration));
    logger.log(LogLevel::Info, message, jobName);
  } else {
    message += "' failed: " + result.errorMessage;
    logger.log(LogLevel::Error, message, jobName);
  }
}
