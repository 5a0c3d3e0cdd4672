#include "scheduler.h"

#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "logger.h"
#include "lua_runner.h"
#include "test_util.h"

namespace {

using testutil::TempDir;

// A logger that writes only to a file in `dir`, so tests can read what the
// loop logged without racing the console.
Logger::Options fileOnly(const TempDir& dir) {
  return testutil::quietLoggerOptions(dir.path() / "test.log");
}

Job makeJob(const std::string& name, const std::string& cronText,
            const std::filesystem::path& script) {
  Job job;
  job.name = name;
  job.cronText = cronText;
  job.script = script;
  job.expression = cron::make_cron(cronText);
  return job;
}

// Polls the log file until `text` appears at or after `from`, and returns
// where; the loop runs on another thread.
std::size_t waitForLog(const TempDir& dir, const std::string& text,
                       std::size_t from = 0) {
  std::size_t at = std::string::npos;
  testutil::pollUntil(
      [&] {
        at = dir.readFile("test.log").find(text, from);
        return at != std::string::npos;
      },
      std::chrono::seconds(20));
  return at;
}

constexpr std::size_t kMissing = std::string::npos;

// Runs the loop on a thread of its own; stops and joins it even when an
// assertion ends the test early.
class RunningLoop {
 public:
  explicit RunningLoop(Scheduler& scheduler)
      : scheduler_(scheduler), thread_([this] { scheduler_.run(); }) {}
  ~RunningLoop() { join(); }
  void join() {
    scheduler_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Scheduler& scheduler_;
  std::thread thread_;
};

// Job scripts are found relative to the working directory.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

std::string jobsJson(int count, const std::string& script) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i) {
    entries.push_back(testutil::jobEntry(
        {.name = "job" + std::to_string(i), .script = script}));
  }
  return testutil::jobsFile(entries);
}

TEST(Scheduler, RunOnceRunsOnlyDueJobsInStoreOrder) {
  TempDir dir;
  const auto ok = dir.writeFile("ok.lua", "print('ran')");
  const auto bad = dir.writeFile("bad.lua", "error('boom')");
  Logger logger(fileOnly(dir));
  const std::time_t past = std::time(nullptr) - 10;
  // Yearly, so that the rescheduled runs lie far ahead of the clock.
  std::vector<Job> jobs = {makeJob("first", "0 0 0 1 1 *", bad),
                           makeJob("second", "0 0 0 1 1 *", ok),
                           makeJob("later", "* * * * * *", ok),
                           makeJob("never", "* * * * * *", ok)};
  jobs[0].nextRun = past;
  jobs[1].nextRun = past;
  jobs[2].nextRun = std::time(nullptr) + 3600;
  jobs[3].nextRun = 0;  // adopted without scheduling: never due
  CronJobs store(dir.path() / "jobs.json", logger, std::move(jobs));
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);

  const ExecutionReport report = scheduler.runOnce();
  EXPECT_EQ(report.executed, 2u);
  EXPECT_EQ(report.succeeded, 1u);
  EXPECT_EQ(report.failed, 1u);
  logger.flush();
  const std::string log = dir.readFile("test.log");
  const auto failed = log.find("Job 'first' failed: ");
  const auto started = log.find("Starting job 'second'");
  ASSERT_NE(failed, std::string::npos);
  ASSERT_NE(started, std::string::npos);
  EXPECT_LT(failed, started);
  EXPECT_EQ(log.find("'later'"), std::string::npos);
  EXPECT_EQ(log.find("'never'"), std::string::npos);

  EXPECT_EQ(scheduler.runOnce().executed, 0u);  // rescheduled into the future
}

TEST(Scheduler, StopBeforeRunLogsStartAndStopOnly) {
  TempDir dir;
  const auto ok = dir.writeFile("ok.lua", "");
  Logger logger(fileOnly(dir));
  std::vector<Job> jobs = {makeJob("due", "* * * * * *", ok)};
  jobs[0].nextRun = 1;
  CronJobs store(dir.path() / "jobs.json", logger, std::move(jobs));
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);
  scheduler.stop();
  EXPECT_TRUE(scheduler.stopRequested());
  scheduler.run();
  logger.flush();
  const std::string log = dir.readFile("test.log");
  EXPECT_NE(log.find("Scheduler started with 1 job(s)"), std::string::npos);
  EXPECT_NE(log.find("Scheduler stopped"), std::string::npos);
  EXPECT_EQ(log.find("Starting job"), std::string::npos);
}

TEST(Scheduler, ReloadOnALiveLoopReplacesOrKeepsTheJobs) {
  TempDir dir;
  dir.writeFile("noop.lua", "");
  const auto jobsFile = dir.writeFile("jobs.json", jobsJson(1, "noop.lua"));
  Logger logger(fileOnly(dir));
  CronJobs store(jobsFile, logger);
  store.load(std::time(nullptr));
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);
  ASSERT_FALSE(scheduler.reloadRequested());

  ScopedWorkingDirectory cwd(dir.path());
  RunningLoop loop(scheduler);

  ASSERT_NE(waitForLog(dir, "Scheduler started with 1 job(s)"), kMissing);
  dir.writeFile("jobs.json", jobsJson(3, "noop.lua"));
  scheduler.requestReload();
  EXPECT_NE(waitForLog(dir, "Configuration reloaded: 3 job(s)"), kMissing);

  dir.writeFile("jobs.json", "{ not json");
  scheduler.requestReload();
  const std::size_t failed = waitForLog(
      dir, "Reload failed, keeping the previous jobs: Invalid JSON in ");
  ASSERT_NE(failed, kMissing);
  // The three jobs of the last good file keep running.
  EXPECT_NE(waitForLog(dir, "Job 'job2' finished in ", failed), kMissing);

  loop.join();
  EXPECT_FALSE(scheduler.reloadRequested());
  EXPECT_EQ(store.size(), 3u);
  const std::string log = dir.readFile("test.log");
  EXPECT_NE(log.find("Reloading job configuration"), std::string::npos);
  EXPECT_TRUE(log.ends_with("[INFO ] Scheduler stopped\n"));
}

}  // namespace
