// The modes that print and exit without a loop: the job table, --list and
// --validate as tables or JSON documents, and --next.
#pragma once

#include <ctime>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

struct CommandLineOptions;
class CronJobs;
class Logger;
struct Job;
struct RunRecord;

/// True when standard output carries only a result for programs: --next,
/// and --list or --validate with --json. Such runs print no banner.
bool printsForMachines(const CommandLineOptions& options);

/// While it lives, standard output belongs to one JSON document: whatever
/// else is written there (the console's log lines) goes to standard error,
/// and the document goes to the real standard output. One at a time.
class DocumentOutput {
 public:
  DocumentOutput();
  ~DocumentOutput();
  DocumentOutput(const DocumentOutput&) = delete;
  DocumentOutput& operator=(const DocumentOutput&) = delete;

 private:
  int saved_ = -1;  // the real standard output
};

void printJobTable(const CronJobs& jobs);

/// One job of the --list --json document, without its "lastRun".
nlohmann::ordered_json jobJson(const Job& job);
/// A job's "lastRun" in that document.
nlohmann::ordered_json lastRunJson(const RunRecord& run);

/// --list: the job table, or the JSON document with `json`. Returns the
/// exit status.
int listJobs(const CronJobs& jobs, bool json);
/// The same; the JSON document also shows the ledger `options` name (read
/// only, never created) and each job's last recorded run.
int listJobs(const CronJobs& jobs, const CommandLineOptions& options);

/// --validate: every skipped entry, and every enabled job whose script
/// cannot be opened or does not compile, is an invalid entry. Logs the
/// verdict, prints the table or the document and returns 0 when there is
/// no invalid entry, 1 otherwise.
int validateJobs(const CronJobs& jobs, std::size_t skippedEntries,
                 Logger& logger, bool json);

/// The instant --from names ("YYYY-MM-DD HH:MM:SS", local time; a time
/// that repeats means its first instant), or `now` when `text` is empty.
/// Throws std::invalid_argument "Invalid value for --from: TEXT" for a time
/// the local calendar does not have.
std::time_t nextRunsStart(std::string_view text, std::time_t now);

/// --next: the runs of the expression after `from`, one a line on standard
/// output; complaints on standard error. Returns the exit status.
int printNextRuns(const CommandLineOptions& options, std::time_t from);
