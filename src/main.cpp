#include <sys/resource.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"
#include "event_loop.h"
#include "jobs.h"
#include "logger.h"
#include "lua_runner.h"
#include "run_events.h"
#include "scheduler.h"
#include "time_util.h"

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr std::uint64_t kMaxLogFileBytes = 5'242'880;
constexpr std::uint64_t kLogBackups = 3;

// Every command a script runs holds three descriptors here (two pipes and
// its pidfd); a thousand of them at once need more than the common soft
// limit of 1024. The hard limit is what the administrator allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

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

// --run: the job runs as the scheduler would run it (its time limit, the
// stop grace), whatever its schedule and whether it is enabled.
int runSingleJob(CronJobs& jobs, Logger& logger,
                 const CommandLineOptions& options) {
  const Job* job = jobs.findJob(options.runJob);
  if (job == nullptr) {
    logger.error("Unknown job '" + options.runJob + "'");
    return 1;
  }
  EventLoop loop;
  LuaRunner runner(logger, loop);
  Scheduler scheduler(jobs, runner, logger);
  scheduler.setStopGrace(options.stopTimeoutSeconds);
  Scheduler::installSignalHandlers();
  const ScriptResult result = scheduler.runJob(*job);
  logRunOutcome(logger, job->name, result);
  return result.success ? 0 : 1;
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
  if (!options.runJob.empty()) return runSingleJob(jobs, logger, options);

  raiseDescriptorLimit();
  EventLoop loop;
  LuaRunner runner(logger, loop);
  Scheduler scheduler(jobs, runner, logger);
  scheduler.setStopGrace(options.stopTimeoutSeconds);
  // The commands that scripts start run in sessions of their own, out of
  // reach of the terminal's Ctrl+C: a stop must come through the program,
  // so that it can end them.
  Scheduler::installSignalHandlers();
  if (options.once) return runOnceMode(scheduler, logger);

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
  console::printBanner(kVersion);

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
