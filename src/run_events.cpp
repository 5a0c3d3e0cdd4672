// Run outcomes: their names and the line each run ends with.
#include "run_events.h"

#include <algorithm>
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
  logRunOutcome(logger, jobName, result, {}, LogLevel::Error);
}

void logRunOutcome(Logger& logger, std::string_view jobName,
                   const ScriptResult& result, std::string_view note,
                   LogLevel failureLevel) {
  if (!logger.wants(result.success ? LogLevel::Info : failureLevel)) return;
  std::string message;
  message.reserve(jobName.size() + result.errorMessage.size() + note.size() +
                  32);
  message.append("Job '").append(jobName);
  if (result.success) {
    message.append("' finished in ")
        .append(timeutil::formatDuration(result.duration));
    message.append(note);
    logger.log(LogLevel::Info, message, jobName);
    return;
  }
  message += "' failed: ";
  // The note ends the first line, before a traceback.
  const std::string_view error = result.errorMessage;
  const std::size_t lineEnd = std::min(error.find('\n'), error.size());
  message.append(error.substr(0, lineEnd)).append(note);
  message.append(error.substr(lineEnd));
  logger.log(failureLevel, message, jobName);
}
