#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"
#include "history.h"
#include "jobs.h"
#include "logger.h"
#include "lua_runner.h"
#include "scheduler.h"
#include "time_util.h"

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr std::uint64_t kMaxLogFileBytes = 5'242'880;
constexpr std::uint64_t kLogBackups = 3;

void printJobTable(const CronJobs& jobs) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(jobs.size());
  for (const Job& job : jobs.jobs()) {
    const bool scheduled = job.enabled && job.nextRun > 0;
    rows.push_back({job.name, job.cronText, job.script.string(),
                    scheduled ? timeutil::formatDateTime(job.nextRun) : "-",
                    job.enabled ? "enabled" : "disabled"});
  }
  console::printTable({"Name", "Cron", "Script", "Next run", "Status"}, rows);
}

int runSingleJob(CronJobs& jobs, Logger& logger, const std::string& name) {
  const Job* job = jobs.findJob(name);
  if (job == nullptr) {
    logger.error("Unknown job '" + name + "'");
    return 1;
  }
  LuaRunner runner(logger);
  const ScriptResult result = runner.runFile(job->script, job->name);
  if (result.success) {
    logger.info("Job '" + job->name + "' finished in " +
                timeutil::formatDuration(result.duration));
    return 0;
  }
  logger.error("Job '" + job->name + "' failed: " + result.errorMessage);
  return 1;
}

void printSettings(const CronJobs& jobs) {
  const std::optional<std::time_t> next = jobs.nextRun();
  console::printTable({"Setting", "Value"},
                      {{"Configuration", jobs.filePath().string()},
                       {"Log file", jobs.logger().options().file.string()},
                       {"Jobs", std::to_string(jobs.size())},
                       {"Next run", next ? timeutil::formatDateTime(*next)
                                         : "no enabled jobs"}});
  std::cout.flush();
}

int runOnceMode(Scheduler& scheduler, Logger& logger) {
  const ExecutionReport report = scheduler.runOnce();
  if (report.executed == 0) {
    logger.info("No jobs are due right now");
    return 0;
  }
  logger.info("Executed " + std::to_string(report.executed) +
              " job(s): " + std::to_string(report.succeeded) + " succeeded, " +
              std::to_string(report.failed) + " failed");
  return report.failed == 0 ? 0 : 1;
}

// The mode region: everything that may fail once the logger exists.
int runMode(const CommandLineOptions& options, Logger& logger) {
  CronJobs jobs(options.configPath, logger);
  jobs.load();
  if (options.list) {
    printJobTable(jobs);
    return 0;
  }
  if (options.validate) {
    logger.info("Configuration is valid: " + std::to_string(jobs.size()) +
                " job(s)");
    printJobTable(jobs);
    return 0;
  }
  if (!options.runJob.empty())
    return runSingleJob(jobs, logger, options.runJob);

  LuaRunner runner(logger);
  Scheduler scheduler(jobs, runner, logger);
  if (options.once) return runOnceMode(scheduler, logger);

  Scheduler::installSignalHandlers();
  printSettings(jobs);
  logger.info("Scheduler running, press Ctrl+C to stop");
  scheduler.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  console::initialize();

  CommandLineOptions options;
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    options = parseCommandLine(args);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n\n" << helpText();
    return 2;
  }

  console::setColorEnabled(options.color && console::colorEnabled());
  // A JSON document must be all there is on standard output.
  if (!options.json) console::printBanner(kVersion);

  if (options.help) {
    std::cout << helpText();
    return 0;
  }
  if (options.version) {
    std::cout << "tickwork " << kVersion << '\n';
    return 0;
  }
  std::cout.flush();

  Logger::Options logOptions;
  logOptions.file = options.logFile;
  logOptions.consoleLevel = options.logLevel;
  logOptions.fileLevel = LogLevel::Debug;
  logOptions.maxFileSize = kMaxLogFileBytes;
  logOptions.maxBackups = kLogBackups;
  logOptions.color = options.color;
  logOptions.includeSourceLocation = false;
  Logger logger(std::move(logOptions));
  // These read the ledger only, never the jobs file.
  if (options.history) return history::runHistoryMode(options, logger);
  if (options.hosts) return history::runHostsMode(options, logger);

  logger.info("Configuration: " + options.configPath.string());
  if (logger.fileOpen()) logger.info("Log file: " + options.logFile.string());

  int status = 1;
  std::optional<std::string> failure;
  try {
    status = runMode(options, logger);
  } catch (const std::exception& e) {
    // The store, runner and scheduler are gone by now; only the logger is
    // left to report.
    failure = e.what();
  }
  if (failure) {
    logger.error(*failure);
    logger.info("Copy jobs.example.json to jobs.json to get started");
    return 1;
  }
  return status;
}
