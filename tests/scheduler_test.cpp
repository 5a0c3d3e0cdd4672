#include "scheduler.h"

#include <chrono>
#include <ctime>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_loop.h"
#include "logger.h"
#include "lua_runner.h"
#include "run_events.h"
#include "test_util.h"
#include "time_util.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testutil::LogCapture;
using testutil::TempDir;

constexpr const char* kEverySecond = "* * * * * *";

// A logger that writes only to a file in `dir`, so tests can read what the
// loop logged without racing the console.
Logger::Options fileOnly(const TempDir& dir) {
  return testutil::quietLoggerOptions(dir.path() / "test.log");
}

Job makeJob(const std::string& name, const std::string& cronText,
            const std::filesystem::path& script, std::time_t nextRun = 0) {
  Job job;
  job.name = name;
  job.cronText = cronText;
  job.script = script;
  job.expression = cron::make_cron(cronText);
  job.nextRun = nextRun;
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

// Writes down what the loop tells its listener, as "event" or "event: line".
// Read it after the loop has been joined.
class RecordingListener : public LoopListener {
 public:
  std::vector<std::string> events;

 private:
  void running() override { events.emplace_back("running"); }
  void reloading() override { events.emplace_back("reloading"); }
  void reloaded(std::string_view line) override {
    events.push_back("reloaded: " + std::string(line));
  }
  void stopping() override { events.emplace_back("stopping"); }
};

TEST(Scheduler, ReloadOnALiveLoopReplacesOrKeepsTheJobs) {
  TempDir dir;
  dir.writeFile("noop.lua", "");
  const auto jobsFile = dir.writeFile("jobs.json", jobsJson(1, "noop.lua"));
  Logger logger(fileOnly(dir));
  CronJobs store(jobsFile, logger);
  store.load(std::time(nullptr));
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);
  RecordingListener listener;
  scheduler.setListener(&listener);
  ASSERT_FALSE(scheduler.reloadRequested());

  ScopedWorkingDirectory cwd(dir.path());
  RunningLoop loop(scheduler);

  ASSERT_NE(waitForLog(dir, "Scheduler started with 1 job(s)"), kMissing);
  dir.writeFile("jobs.json", jobsJson(3, "noop.lua"));
  scheduler.requestReload();
  EXPECT_NE(waitForLog(dir, "Reloaded " + jobsFile.string() +
                                ": 3 job(s) (2 added, 0 removed, 0 changed)"),
            kMissing);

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
  EXPECT_TRUE(log.ends_with("[INFO ] Scheduler stopped\n"));
  // A failed reload ends as a good one does, with the line it logged.
  EXPECT_THAT(listener.events,
              ElementsAre("running", "reloading",
                          "reloaded: Reloaded " + jobsFile.string() +
                              ": 3 job(s) (2 added, 0 removed, 0 changed)",
                          "reloading",
                          StartsWith("reloaded: Reload failed, keeping the "
                                     "previous jobs: Invalid JSON in "),
                          "stopping"));
}

// --- One pass over due jobs ----------------------------------------------

class DueJobsTest : public testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& code) {
    return dir_.writeFile("scripts/" + name, code);
  }
  const fs::path& dir() const { return dir_.path(); }
  ExecutionReport pass(CronJobs& jobs, std::time_t now) {
    Scheduler scheduler(jobs, runner_, log_.logger());
    return scheduler.runDue(now);
  }

  testutil::ScopedTimeZone zone_{"UTC0"};
  TempDir dir_;
  LogCapture log_;

  // 12:00:07 on a day in the future, so that every-15-seconds jobs have a
  // predictable next run.
  const std::time_t noon_ = testutil::localInstant(2030, 5, 1, 12, 0, 0);
  const std::time_t now_ = noon_ + 7;
  LuaRunner runner_{log_.logger()};
};

TEST_F(DueJobsTest, OnlyDueJobsRun) {
  const fs::path ok = script("ok.lua", "");
  Job off = makeJob("off", kEverySecond, ok, now_);
  off.enabled = false;
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {makeJob("later", kEverySecond, ok, now_ + 1),
                 makeJob("unscheduled", kEverySecond, ok, 0), off});
  const ExecutionReport report = pass(jobs, now_);
  EXPECT_EQ(report.executed, 0u);
  EXPECT_EQ(report.succeeded, 0u);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_THAT(log_.lines(), IsEmpty());
  for (const Job& job : jobs.jobs()) EXPECT_EQ(job.lastRun, 0);
  EXPECT_EQ(jobs.jobs()[0].nextRun, now_ + 1);
  EXPECT_EQ(jobs.jobs()[2].nextRun, now_);

  // A job whose next run is the pass instant itself is due.
  const ExecutionReport next = pass(jobs, now_ + 1);
  EXPECT_EQ(next.executed, 1u);
  EXPECT_EQ(jobs.jobs()[0].lastRun, now_ + 1);
}

TEST_F(DueJobsTest, FailureAndSuccessInOnePass) {
  const fs::path bad = script("bad.lua", "error('boom')\n");
  const fs::path good = script("good.lua", "print(cron.name)\n");
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {makeJob("first", "*/15 * * * * *", bad, now_ - 2),
                 makeJob("second", "*/15 * * * * *", good, now_)});
  const ExecutionReport report = pass(jobs, now_);
  EXPECT_EQ(report.executed, 2u);
  EXPECT_EQ(report.succeeded, 1u);
  EXPECT_EQ(report.failed, 1u);

  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "DEBUG Starting job 'first'");
  EXPECT_THAT(lines[1], StartsWith("ERROR Job 'first' failed: " + bad.string() +
                                   ":1: boom\n"));
  EXPECT_EQ(lines[2], "DEBUG Starting job 'second'");
  EXPECT_EQ(lines[3], "INFO [second] second");
  const Job& first = jobs.jobs()[0];
  const Job& second = jobs.jobs()[1];
  EXPECT_EQ(lines[4], "INFO Job 'second' finished in " +
                          timeutil::formatDuration(second.lastDuration));

  // Both are rescheduled from the pass instant, whatever the outcome.
  for (const Job* job : {&first, &second}) {
    EXPECT_TRUE(job->enabled);
    EXPECT_EQ(job->lastRun, now_);
    EXPECT_EQ(job->nextRun, noon_ + 15);
    EXPECT_GE(job->lastDuration, 0.0);
  }
  EXPECT_FALSE(first.lastSuccess);
  EXPECT_TRUE(second.lastSuccess);
}

TEST_F(DueJobsTest, LateJobRunsOnceAndIsScheduledFromThePass) {
  const fs::path ok = script("ok.lua", "");
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {makeJob("tick", "*/15 * * * * *", ok, noon_ + 15)});
  // The pass comes 12 seconds late, as after a run that took 20 seconds:
  // the job runs once and its next run is the one after the pass.
  EXPECT_EQ(pass(jobs, noon_ + 27).executed, 1u);
  EXPECT_EQ(jobs.jobs()[0].nextRun, noon_ + 30);
  EXPECT_EQ(pass(jobs, noon_ + 27).executed, 0u);
  EXPECT_EQ(pass(jobs, noon_ + 30).executed, 1u);
  EXPECT_EQ(jobs.jobs()[0].nextRun, noon_ + 45);
}

TEST_F(DueJobsTest, LastOccurrenceRunsThenDisables) {
  const fs::path ok = script("ok.lua", "");
  const std::time_t last = testutil::localInstant(2030, 1, 1);
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {makeJob("once", "0 0 0 1 1 * 2030", ok, last)});
  const ExecutionReport report = pass(jobs, last);
  EXPECT_EQ(report.executed, 1u);
  EXPECT_EQ(report.succeeded, 1u);
  const Job& job = jobs.jobs()[0];
  EXPECT_FALSE(job.enabled);
  EXPECT_EQ(job.nextRun, 0);
  EXPECT_EQ(job.lastRun, last);
  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], StartsWith("INFO Job 'once' finished in "));
  EXPECT_EQ(lines[2], "WARN Job 'once' has no future run and was disabled");
  EXPECT_EQ(pass(jobs, last + 60).executed, 0u);
}

TEST_F(DueJobsTest, MissingScriptFailsButKeepsTheJob) {
  const fs::path missing = dir() / "scripts" / "missing.lua";
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {makeJob("ghost", kEverySecond, missing, now_)});
  const ExecutionReport report = pass(jobs, now_);
  EXPECT_EQ(report.failed, 1u);
  EXPECT_THAT(
      log_.lines(),
      ElementsAre("DEBUG Starting job 'ghost'",
                  "ERROR Job 'ghost' failed: Cannot open script: " +
                      missing.string() + ": No such file or directory"));
  EXPECT_TRUE(jobs.jobs()[0].enabled);
  EXPECT_EQ(jobs.jobs()[0].nextRun, now_ + 1);
  EXPECT_EQ(jobs.jobs()[0].lastDuration, 0.0);
}

// --- Runs side by side ------------------------------------------------------

// Records what the scheduler tells its observers.
class RecordingObserver : public RunObserver {
 public:
  void runStarted(const RunStarted& run) override {
    events.push_back("started " + run.jobName);
  }
  void runFinished(const RunFinished& run) override {
    events.push_back(std::string(runOutcomeName(run.outcome)) + " " +
                     run.jobName +
                     (run.errorMessage.empty() ? "" : ": " + run.errorMessage));
  }
  std::vector<std::string> events;
};

TEST_F(DueJobsTest, AWaitingRunGivesWayToTheJobsAfterIt) {
  const fs::path slow = script(
      "slow.lua", "cron.sleep(0.2) os.execute('echo late') print('done')");
  const fs::path quick = script("quick.lua", "print(cron.name)");
  const fs::path bad = script("bad.lua", "cron.sleep(0.01) error('boom')");
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {makeJob("slow", kEverySecond, slow, now_),
                 makeJob("quick", kEverySecond, quick, now_),
                 makeJob("bad", kEverySecond, bad, now_)});
  Scheduler scheduler(jobs, runner_, log_.logger());
  RecordingObserver observer;
  scheduler.addObserver(observer);
  const ExecutionReport report = scheduler.runDue(now_);
  EXPECT_EQ(report.executed, 3u);
  EXPECT_EQ(report.succeeded, 2u);
  EXPECT_EQ(report.failed, 1u);
  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 9u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "DEBUG Starting job 'slow'");
  EXPECT_EQ(lines[1], "DEBUG Starting job 'quick'");
  EXPECT_EQ(lines[2], "INFO [quick] quick");
  EXPECT_THAT(lines[3], StartsWith("INFO Job 'quick' finished in "));
  EXPECT_EQ(lines[4], "DEBUG Starting job 'bad'");
  EXPECT_THAT(lines[5], StartsWith("ERROR Job 'bad' failed: " + bad.string() +
                                   ":1: boom\n\tstack traceback:\n"));
  EXPECT_EQ(lines[6], "INFO [slow] late");
  EXPECT_EQ(lines[7], "INFO [slow] done");
  EXPECT_THAT(lines[8], StartsWith("INFO Job 'slow' finished in "));
  EXPECT_GE(jobs.jobs()[0].lastDuration, 0.2);
  EXPECT_THAT(
      observer.events,
      ElementsAre("started slow", "started quick", "ok quick", "started bad",
                  StartsWith("failed bad: "), "ok slow"));
}

TEST_F(DueJobsTest, TimeLimitFailsTheRunAndTheRestGoOn) {
  const fs::path spin = script("spin.lua", "while true do end");
  const fs::path ok = script("ok.lua", "cron.sleep(0.01)");
  Job limited = makeJob("spin", kEverySecond, spin, now_);
  limited.timeout = 0.1;
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {limited, makeJob("ok", kEverySecond, ok, now_)});
  Scheduler scheduler(jobs, runner_, log_.logger());
  RecordingObserver observer;
  scheduler.addObserver(observer);
  const ExecutionReport report = scheduler.runDue(now_);
  EXPECT_EQ(report.executed, 2u);
  EXPECT_EQ(report.failed, 1u);
  EXPECT_THAT(log_.lines(),
              testing::Contains("ERROR Job 'spin' failed: time limit of 0.1 s "
                                "exceeded"));
  EXPECT_THAT(observer.events,
              ElementsAre("started spin",
                          "timed out spin: time limit of 0.1 s exceeded",
                          "started ok", "ok ok"));
  EXPECT_FALSE(jobs.jobs()[0].lastSuccess);
  EXPECT_EQ(jobs.jobs()[0].nextRun, now_ + 1);
}

TEST_F(DueJobsTest, RescheduleFromMovesEveryEnabledJob) {
  const fs::path ok = script("ok.lua", "");
  Job off = makeJob("off", "*/15 * * * * *", ok, 0);
  off.enabled = false;
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {makeJob("quarter", "*/15 * * * * *", ok, now_), off});
  Scheduler scheduler(jobs, runner_, log_.logger());
  scheduler.rescheduleFrom(noon_ + 31);
  EXPECT_EQ(jobs.jobs()[0].nextRun, noon_ + 45);
  EXPECT_EQ(jobs.jobs()[1].nextRun, 0);
  // The index follows: nothing is due before the new time.
  EXPECT_EQ(scheduler.runDue(noon_ + 44).executed, 0u);
  EXPECT_EQ(scheduler.runDue(noon_ + 45).executed, 1u);
}

// On a live loop: a job due every second whose runs last longer than that.
TEST(Scheduler, ADueRunIsSkippedWhileThePreviousOneGoesOn) {
  TempDir dir;
  const auto slow = dir.writeFile("slow.lua", "cron.sleep(1.5)");
  Logger logger(fileOnly(dir));
  CronJobs store(
      dir.path() / "jobs.json", logger,
      {makeJob("slow", kEverySecond, slow,
               static_cast<std::time_t>(timeutil::currentSeconds()) + 1)});
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);
  RecordingObserver observer;
  scheduler.addObserver(observer);
  std::size_t skipped = kMissing;
  {
    RunningLoop loop(scheduler);
    skipped = waitForLog(
        dir, "WARN ] Job 'slow' is still running; skipped the run due at ");
    ASSERT_NE(skipped, kMissing);
    EXPECT_NE(waitForLog(dir, "Job 'slow' finished in ", skipped), kMissing);
  }
  const std::string log = dir.readFile("test.log");
  // "YYYY-MM-DD HH:MM:SS" follows, then the end of the line.
  const std::size_t stamp = log.find(" at ", skipped) + 4;
  EXPECT_EQ(log.find('\n', stamp) - stamp, 19u) << log;
  ASSERT_GE(observer.events.size(), 3u);
  EXPECT_EQ(observer.events[0], "started slow");
  EXPECT_EQ(observer.events[1], "skipped slow");
  // Never two runs at once: every start is followed by that run's end.
  int live = 0;
  for (const std::string& event : observer.events) {
    if (event.starts_with("started")) ++live;
    if (event.starts_with("ok") || event.starts_with("cut short")) --live;
    EXPECT_LE(live, 1);
  }
}

TEST(Scheduler, AStopCutsShortWhatOutlivesTheGraceAndSaysHowMany) {
  TempDir dir;
  const auto sleeper = dir.writeFile("sleeper.lua", "cron.sleep(60)");
  Logger logger(fileOnly(dir));
  CronJobs store(
      dir.path() / "jobs.json", logger,
      {makeJob("sleeper", kEverySecond, sleeper,
               static_cast<std::time_t>(timeutil::currentSeconds()))});
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);
  scheduler.setStopGrace(0.1);
  {
    RunningLoop loop(scheduler);
    ASSERT_NE(waitForLog(dir, "Starting job 'sleeper'"), kMissing);
  }
  const std::string log = dir.readFile("test.log");
  EXPECT_NE(log.find("Job 'sleeper' failed: cut short at a stop\n"), kMissing);
  EXPECT_TRUE(log.ends_with("[INFO ] Scheduler stopped (1 run(s) cut short)\n"))
      << log;
}

// What the reload helper does: change the jobs on the loop's thread and
// tell the scheduler, which had nothing to wait for until then.
TEST(Scheduler, JobsChangedOnTheLoopAreScheduled) {
  TempDir dir;
  const auto ok = dir.writeFile("ok.lua", "print('ran')");
  Logger logger(fileOnly(dir));
  CronJobs store(dir.path() / "jobs.json", logger);
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);
  RunningLoop loop(scheduler);
  ASSERT_NE(waitForLog(dir, "Scheduler started with 0 job(s)"), kMissing);
  scheduler.loop().post([&] {
    store.addJob(makeJob("late", kEverySecond, ok),
                 static_cast<std::time_t>(timeutil::currentSeconds()));
    scheduler.jobsChanged();
  });
  EXPECT_NE(waitForLog(dir, "Job 'late' finished in "), kMissing);
}

}  // namespace
