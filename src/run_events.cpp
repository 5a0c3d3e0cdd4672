// Run outcomes: their names and the line each run ends with.
#include "run_events.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "logger.h"
#include "lua_runner.h"

// Turns a run's outcome into fixed text and writes the log line a run ends with. The short
// logRunOutcome forwards to the long one, which checks the level before building any text, then
// follows either a success path or a failure path that works the note into the error.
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
  // Running lands here, as would a value outside the enumerators.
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
  if (result.success) {
    // Most runs end well: their line is put together on the stack.
    const std::string duration = timeutil::formatDuration(result.duration);
    const std::string_view parts[] = {"Job '", jobName, "' finished in ",
                                      duration, note};
    char line[320];
    std::size_t length = 0;
    for (const std::string_view part : parts) length += part.size();
    // This check must come before the copy, which has no bound of its own. Exactly 320 bytes still
    // fit, since the view carries its length and needs no terminator.
    if (length <= sizeof line) {
      char* end = line;
      for (const std::string_view part : parts) {
        end = std::copy(part.begin(), part.end(), end);
      }
      logger.log(LogLevel::Info, std::string_view(line, length), jobName);
      return;
    }
    std::string message;
    message.reserve(length);
    for (const std::string_view part : parts) message.append(part);
    logger.log(LogLevel::Info, message, jobName);
    return;
  }
  std::string message;
  // The fixed text takes 15 characters, so the 32 spare cover it.
  message.reserve(jobName.size() + result.errorMessage.size() + note.size() +
                  32);
  message.append("Job '").append(jobName);
  message += "' failed: ";
  // The note ends the first line, before a traceback.
  const std::string_view error = result.errorMessage;
  // Without a newline, find returns npos, and substr(npos) would throw; the minimum makes the tail
  // empty instead. For "boom\ntrace", lineEnd is 4 and the note lands between "boom" and
  // "\ntrace".
  const std::size_t lineEnd = std::min(error.find('\n'), error.size());
  message.append(error.substr(0, lineEnd)).append(note);
  message.append(error.substr(lineEnd));
  logger.log(failureLevel, message, jobName);
}
