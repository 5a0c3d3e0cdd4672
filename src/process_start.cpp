// Whether a process can be the one that started a run, from /proc.
#include "process_start.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace sqliteledger {
namespace {

// The clock ticks since boot at which `pid` started, from /proc; nullopt
// when it cannot be read.
std::optional<std::int64_t> processStartMs(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name in parentheses may hold spaces: count fields from the
  // last ')'. starttime is field 22; the text after ')' starts at field 3.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  long long ticks = 0;
  try {
    ticks = std::stoll(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::ifstream procStat("/proc/stat");
  std::int64_t bootSeconds = -1;
  while (std::getline(procStat, line)) {
    if (line.rfind("btime ", 0) == 0) {
      bootSeconds = std::stoll(line.substr(6));
      break;
    }
  }
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (bootSeconds < 0 || ticksPerSecond <= 0) return std::nullopt;
  return bootSeconds * 1000 + ticks * 1000 / ticksPerSecond;
}

}  // namespace

bool processMayOwnRun(std::int64_t pid, std::int64_t startMs) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A pid is reused: a process that started after the run is another one.
  // The boot time in /proc/stat has whole seconds, hence the slack.
  const std::optional<std::int64_t> started = processStartMs(pid);
  return !started || *started <= startMs + 2000;
}

}  // namespace sqliteledger
