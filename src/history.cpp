// --history and --hosts: reading the ledger and printing its rows.
#include "history.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "console.h"
#include "documents.h"
#include "logger.h"
#include "time_util.h"

namespace history {
namespace {

// Takes a millisecond count as the ledger's rows hold it, measured from TimePoint's epoch. Due
// times do not come through here: historyRow hands run.dueSecond to formatDateTime as it is.
std::string millisText(std::int64_t ms) {
  return timeutil::formatDateTime(
      timeutil::TimePoint(std::chrono::milliseconds(ms)), true);
}

// Opens the ledger for reading, or logs why not.
std::unique_ptr<Ledger> openForReading(const CommandLineOptions& options,
                                       Logger& logger) {
  // A null result means the reason is already logged, so both modes just test the pointer and
  // return 1.
  if (!options.useLedger) {
    logger.error("The ledger is turned off by --no-ledger");
    return nullptr;
  }
  try {
    return Ledger::open(ledgerOptionsFrom(options), Ledger::Access::ReadOnly);
  } catch (const std::exception& e) {
    logger.error(e.what());
    return nullptr;
  }
}

// The error stays empty because both modes build this after the ledger has opened and its query
// has returned.
documents::LedgerInfo ledgerInfo(const Ledger& ledger) {
  return {.target = ledger.displayName(),
          .shared = ledger.shared(),
          .error = std::nullopt};
}

}  // namespace

std::vector<std::string> historyRow(const RunRecord& run) {
  // A skipped run gets "-" as its start, whatever startMs holds.
  const bool started = run.outcome != RunOutcome::Skipped;
  // The order must match the headings in runHistoryMode, since only position ties a cell to its
  // column. With attempt 3 the outcome cell ends in " (attempt 3)"; with 1 it is the bare name.
  return {run.job,
          run.manual ? "--run" : timeutil::formatDateTime(run.dueSecond),
          started ? millisText(run.startMs) : "-",
          run.durationSeconds ? timeutil::formatDuration(*run.durationSeconds)
                              : "-",
          // A first attempt is the run itself; later ones say which.
          run.attempt > 1 ? std::string(runOutcomeName(run.outcome)) +
                                " (attempt " + std::to_string(run.attempt) + ")"
                          : std::string(runOutcomeName(run.outcome)),
          run.host, run.error};
}

std::vector<std::string> hostRow(const HostRecord& host) {
  std::string lastSeen = millisText(host.lastSeenMs);
  // A live host's time stands alone; for another state the name follows in brackets, so an old
  // time is not read as a host still running.
  if (host.state != HostState::Live) {
    lastSeen += " (" + std::string(hostStateName(host.state)) + ")";
  }
  return {host.host,
          std::to_string(host.pid),
          millisText(host.startedMs),
          std::move(lastSeen),
          std::to_string(host.running),
          host.version};
}

int runHistoryMode(const CommandLineOptions& options, Logger& logger) {
  const std::unique_ptr<Ledger> ledger = openForReading(options, logger);
  if (!ledger) return 1;
  try {
    // A count of 0 falls back to kDefaultCount, so 0 asks for 20 rows and 5 asks for 5. The rows
    // are all fetched before printing starts, so a failed query leaves standard output empty.
    const std::vector<RunRecord> runs = ledger->lastRuns(
        options.historyJob, options.count > 0 ? options.count : kDefaultCount);
    if (options.json) {
      std::cout << documents::text(
          documents::historyDocument(ledgerInfo(*ledger), runs));
    } else {
      std::vector<std::vector<std::string>> rows;
      rows.reserve(runs.size());
      for (const RunRecord& run : runs) rows.push_back(historyRow(run));
      console::printTable(
          {"Job", "Due", "Started", "Duration", "Outcome", "Host", "Error"},
          rows);
    }
    std::cout.flush();
  } catch (const std::exception& e) {
    logger.error(e.what());
    return 1;
  }
  return 0;
}

int runHostsMode(const CommandLineOptions& options, Logger& logger) {
  const std::unique_ptr<Ledger> ledger = openForReading(options, logger);
  if (!ledger) return 1;
  try {
    const std::vector<HostRecord> hosts = ledger->hosts();
    // JSON is tested before shared(), so a script gets a document for a one-host ledger too; the
    // table form logs a hint instead. Both end with status 0.
    if (options.json) {
      std::cout << documents::text(
          documents::hostsDocument(ledgerInfo(*ledger), hosts));
    } else if (!ledger->shared()) {
      logger.info("Ledger '" + ledger->displayName() +
                  "' belongs to one host; a fleet shares a PostgreSQL ledger");
    } else {
      std::vector<std::vector<std::string>> rows;
      rows.reserve(hosts.size());
      for (const HostRecord& host : hosts) rows.push_back(hostRow(host));
      console::printTable(
          {"Host", "Pid", "Started", "Last seen", "Running", "Version"}, rows);
    }
    std::cout.flush();
  } catch (const std::exception& e) {
    logger.error(e.what());
    return 1;
  }
  return 0;
}

}  // namespace history
