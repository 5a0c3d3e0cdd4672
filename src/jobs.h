// Jobs, and the job store with its jobs file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "child_process.h"
#include "cron.h"
#include "shared_value.h"

class Logger;

/// How a failed run is tried again: up to `count` more attempts, the first
/// `delaySeconds` after the failure, each further one `backoff` times later
/// than the one before.
struct RetryPolicy {
  double delaySeconds = 0.0;
  double backoff = 1.0;
  std::uint32_t count = 0;

  bool operator==(const RetryPolicy&) const = default;
  /// Seconds between the end of attempt `attempt` (1-based) and the start
  /// of the next one.
  double delayAfter(std::uint32_t attempt) const;
};

/// The longest job name, in bytes: the name goes into every log line and
/// ledger row of the job, and two names of 10 MB made a ledger of 290 MB.
inline constexpr std::size_t kMaxJobNameBytes = 200;

// Members ordered so that the record packs tight: a store of 100,000 jobs
// holds 100,000 of them.
struct Job {
  std::string name;
  Shared<std::string> cronText;  // as written in the jobs file
  Shared<std::filesystem::path> script;
  Shared<std::string> timezone;  // IANA name as written; empty: the local zone
  Shared<cron::cronexpr> expression;  // the parse of cronText
  cron::time_zone zone;               // the zone the cron expression is read in
  std::optional<double> timeout;      // seconds; absent: no limit
  std::optional<RetryPolicy> retry;   // absent: a failed run stays failed
  // The job run as a hook when a run has failed for good; empty: none.
  Shared<std::string> onFailure;
  // With catchUp: a missed run is caught up only this many seconds after
  // its due time at most; absent: however late.
  std::optional<double> catchUpDeadline;
  /// Added to the environment of the job's commands, sorted by name; null
  /// when the entry has no "env". Shared by the job's runs.
  std::shared_ptr<const CommandEnvironment> env;
  /// The folder of the job's commands as written (relative to the jobs
  /// file's folder); empty: tickwork's own.
  Shared<std::filesystem::path> cwd;
  std::time_t nextRun = 0;    // 0 or less: not scheduled
  std::time_t lastRun = 0;    // reference time of the pass that last ran it
  double lastDuration = 0.0;  // seconds
  bool enabled = true;
  // Run once at start when a due time passed while tickwork was not running.
  bool catchUp = false;
  bool lastSuccess = true;

  /// Validates one entry of the "jobs" array; throws std::invalid_argument.
  static Job fromJson(const nlohmann::json& entry);
  nlohmann::json toJson() const;
  /// Sets and returns nextRun: the next occurrence strictly after `from`,
  /// or a value of 0 or less when there is none.
  std::time_t scheduleFrom(std::time_t from);
  bool isDue(std::time_t now) const;
};

/// A warning about one entry of the jobs file, as --validate reports it.
struct EntryProblem {
  std::size_t entry = 0;              // index in the "jobs" array, from 0
  std::optional<std::string> job;     // the entry's name, when it has one
  std::optional<std::string> member;  // the member at fault, when one is
  std::string message;                // the warning as logged
  bool skipped = false;               // the entry made no job
};

/// What a load changed against the jobs the store held before it, and what
/// it found wrong with the file's entries.
struct ReloadSummary {
  std::size_t added = 0;    // names that were not there
  std::size_t removed = 0;  // names that are gone
  std::size_t changed = 0;  // same name, another definition
  std::size_t skipped = 0;  // entries skipped as invalid or duplicate
  /// Every warning the load gave about an entry, in file order: skipped
  /// entries, unknown members, enabled jobs it had to disable, and
  /// onFailure names that no job has (the member is then ignored).
  std::vector<EntryProblem> problems;
};

struct ExecutionReport {
  std::size_t executed = 0;
  std::size_t succeeded = 0;
  std::size_t failed = 0;
};

class CronJobs {
 public:
  /// `logger` must outlive the store.
  CronJobs(std::filesystem::path path, Logger& logger);
  /// Adopts `jobs` as they are: no validation, no scheduling.
  CronJobs(std::filesystem::path path, Logger& logger, std::vector<Job> jobs);

  /// Replaces the jobs from the file. A job whose name, cron text, script,
  /// enabled flag, timeout, zone, catch-up, retry, hook, env and cwd are
  /// all as before keeps its next run and last-run fields; every other
  /// enabled job is scheduled from `now`. An onFailure that names no job is
  /// warned about and dropped. On a file-level failure throws
  /// std::runtime_error and keeps the previous jobs.
  ReloadSummary load(std::time_t now);
  /// Off by default: a jobs file that other users could have changed is
  /// refused by load (--insecure-files turns that off).
  void setInsecureFiles(bool allowed);
  bool insecureFiles() const;
  /// Replaces the jobs file through a temporary file; throws
  /// std::runtime_error.
  void save() const;

  /// Adds `job`, or replaces the one of the same name; an enabled job that
  /// was never scheduled is scheduled from `now`.
  void addJob(Job job, std::time_t now);
  bool removeJob(std::string_view name);
  Job* findJob(std::string_view name);
  const Job* findJob(std::string_view name) const;

  const std::vector<Job>& jobs() const;
  /// Changes whenever jobs are added, removed or replaced (a load), not
  /// when the scheduler moves a next run or disables a job.
  std::uint64_t generation() const { return generation_; }
  /// For the scheduler's pass; whoever changes the list tells the
  /// scheduler (Scheduler::jobsChanged).
  std::vector<Job>& jobs();
  std::size_t size() const;
  bool empty() const;
  /// Earliest next-run time among enabled, scheduled jobs.
  std::optional<std::time_t> nextRun() const;
  const std::filesystem::path& filePath() const;
  /// The folder `job`'s commands run in: its "cwd" taken against the jobs
  /// file's folder; empty when it has none.
  std::filesystem::path commandFolder(const Job& job) const;
  Logger& logger() const;

  /// Sets the job's next run after `now`, or disables it; never throws for
  /// a failed search.
  void scheduleJob(Job& job, std::time_t now);

 private:
  // The outcome of one next-run search.
  struct Search {
    std::time_t next = 0;
    std::optional<std::string> error;  // the search threw this message
  };
  static Search searchNextRun(Job& job, std::time_t now);
  /// Applies `search` to `job` as scheduleJob does, with its messages;
  /// returns the message when it had to disable the job.
  std::optional<std::string> settleSchedule(Job& job, const Search& search);

  /// Replaces the jobs by `loaded` (valid, unique names, not scheduled),
  /// logging each warning {n, problem} before the job at index n is placed.
  ReloadSummary adopt(
      std::vector<Job> loaded,
      std::vector<std::pair<std::size_t, EntryProblem>> warnings,
      std::time_t now);

  std::filesystem::path path_;
  Logger& logger_;
  std::vector<Job> jobs_;
  std::uint64_t generation_ = 0;
  bool insecureFiles_ = false;
};
