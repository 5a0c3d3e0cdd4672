// The modes that print and exit without a loop: the job table, --list and
// --validate as tables or JSON documents, and --next.
#pragma once

#include <ctime>
#include <string_view>
#include <vector>

#include "jobs.h"

struct CommandLineOptions;
class Logger;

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

/// --list: the job table, or with --json the document, which also shows
/// the ledger `options` name (read only, never created) and each job's
/// newest recorded run. Returns the exit status.
int listJobs(const CronJobs& jobs, const CommandLineOptions& options);

/// --validate: every problem the load found (`problems`, from
/// ReloadSummary), and every enabled job whose script cannot be opened or
/// does not compile or whose "cwd" is not a folder, makes its entry
/// invalid. Logs the verdict, prints the
/// table or the document, and returns 0 when no entry is invalid, 1
/// otherwise.
int validateJobs(const CronJobs& jobs, std::vector<EntryProblem> problems,
                 Logger& logger, const CommandLineOptions& options);

/// The instant --from names ("YYYY-MM-DD HH:MM:SS", local time; a time
/// that repeats means its first instant), or `now` when `text` is empty.
/// Throws std::invalid_argument "Invalid value for --from: TEXT" for a time
/// the local calendar does not have.
std::time_t nextRunsStart(std::string_view text, std::time_t now);

/// --next: the runs of the expression after `from`, one a line on standard
/// output; complaints on standard error. Returns the exit status.
int printNextRuns(const CommandLineOptions& options, std::time_t from);
