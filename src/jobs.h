// Jobs, and the job store with its jobs file.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cron.h"

class Logger;

struct Job {
  std::string name;
  std::string cronText;  // as written in the jobs file
  std::filesystem::path script;
  bool enabled = true;
  std::optional<double> timeout;  // seconds; absent: no limit
  cron::cronexpr expression;      // the parse of cronText
  std::time_t nextRun = 0;        // 0 or less: not scheduled
  std::time_t lastRun = 0;        // reference time of the pass that last ran it
  bool lastSuccess = true;
  double lastDuration = 0.0;  // seconds

  /// Validates one entry of the "jobs" array. Throws std::invalid_argument,
  /// or the JSON library's type error for a non-boolean "enabled".
  static Job fromJson(const nlohmann::json& entry);
  nlohmann::json toJson() const;
  /// Sets and returns nextRun: the next occurrence strictly after `from`,
  /// or a value of 0 or less when there is none.
  std::time_t scheduleFrom(std::time_t from);
  bool isDue(std::time_t now) const;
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

  /// Replaces the jobs from the file; on a file-level failure throws
  /// std::runtime_error and keeps the previous jobs.
  void load();
  /// Replaces the jobs file through a temporary file; throws
  /// std::runtime_error.
  void save() const;

  void addJob(Job job);
  bool removeJob(std::string_view name);
  Job* findJob(std::string_view name);
  const Job* findJob(std::string_view name) const;

  const std::vector<Job>& jobs() const;
  /// For the scheduler's pass; whoever changes the list tells the
  /// scheduler (Scheduler::jobsChanged).
  std::vector<Job>& jobs();
  std::size_t size() const;
  bool empty() const;
  /// Earliest next-run time among enabled, scheduled jobs.
  std::optional<std::time_t> nextRun() const;
  const std::filesystem::path& filePath() const;
  Logger& logger() const;

  /// Sets the job's next run after `now`, or disables it; never throws for
  /// a failed search.
  void scheduleJob(Job& job, std::time_t now);

 private:
  std::filesystem::path path_;
  Logger& logger_;
  std::vector<Job> jobs_;
};
