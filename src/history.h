// The modes that only read the run ledger: --history and --hosts.
#pragma once

#include <string>
#include <vector>

#include "ledger.h"

struct CommandLineOptions;
class Logger;

namespace history {

inline constexpr std::size_t kDefaultCount = 20;

/// Both print to standard output and return the exit status; a ledger that
/// cannot be read is logged as an error and gives 1.
int runHistoryMode(const CommandLineOptions& options, Logger& logger);
int runHostsMode(const CommandLineOptions& options, Logger& logger);

/// The cells of the history table: Job, Due, Started, Duration, Outcome,
/// Host, Error.
std::vector<std::string> historyRow(const RunRecord& run);

/// Host, Pid, Started, Last seen, Running, Version.
std::vector<std::string> hostRow(const HostRecord& host);

}  // namespace history
