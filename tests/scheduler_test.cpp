/*
 * Drives a Scheduler over a CronJobs store and a LuaRunner, with small Lua scripts written to a
 * temporary directory. Some tests make single passes on their own thread, where runOnce goes by
 * the clock and runDue by a given instant; the others put run() on a second thread and watch the
 * log file to learn how far it has got. Results are read from four places: the ExecutionReport,
 * the job fields in the store, the log lines, and the calls made to observers or a listener. The
 * recorders take no lock, so in the live tests their events are read only after the loop's thread
 * has been joined.
 */
#include "scheduler.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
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

// Six fields with seconds first, so a run at instant T is next due at T + 1.
constexpr const char* kEverySecond = "* * * * * *";

// A logger that writes only to a file in `dir`, so tests can read what the
// loop logged without racing the console.
Logger::Options fileOnly(const TempDir& dir) {
  // waitForLog and the live tests read the log back under this same file name, so the name must
  // change everywhere at once.
  return testutil::quietLoggerOptions(dir.path() / "test.log");
}

// Builds a job in memory without going through a jobs file. The text and the expression parsed
// from it are both set, so they agree. A nextRun of 0 means "not scheduled": such a job is not due
// until something gives it a time.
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
  // Stays npos when the poll gives up, which is how callers see a timeout: they compare the result
  // with kMissing.
  std::size_t at = std::string::npos;
  testutil::pollUntil(
      [&] {
        // The whole file is read again on each try, as the loop keeps appending to it. A `from`
        // taken from an earlier match makes sure that only a later line can satisfy the wait.
        at = dir.readFile("test.log").find(text, from);
        return at != std::string::npos;
      },
      std::chrono::seconds(20));
  return at;
}

// What waitForLog returns on a timeout, and what a plain find on the log returns when the text is
// absent.
constexpr std::size_t kMissing = std::string::npos;

// Runs the loop on a thread of its own; stops and joins it even when an
// assertion ends the test early.
class RunningLoop {
 public:
  // The loop starts here, so listeners, observers and the stop grace have to be set on the
  // scheduler before this object is made.
  explicit RunningLoop(Scheduler& scheduler)
      : scheduler_(scheduler), thread_([this] { scheduler_.run(); }) {}
  ~RunningLoop() { join(); }
  // Asks for the stop first, since run() would otherwise go on and the join would wait for it. A
  // test may call this itself; the destructor then calls it again, and the joinable() check keeps
  // the thread from being joined twice.
  void join() {
    scheduler_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Must be declared before thread_: members are initialised in declaration order, and the new
  // thread uses this reference at once.
  Scheduler& scheduler_;
  std::thread thread_;
};

// Job scripts are found relative to the working directory.
class ScopedWorkingDirectory {
 public:
  // The old directory is saved in the initialiser list, before the body changes it.
  explicit ScopedWorkingDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // The working directory belongs to the whole process, so a loop that resolves relative scripts
  // must be joined before this runs. Declaring the guard ahead of the RunningLoop gives that
  // order, as locals are destroyed in reverse.
  ~ScopedWorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// Names the jobs job0, job1 and so on. A larger count therefore repeats the entries of a smaller
// one and adds to them: going from 1 to 3 keeps job0 and adds job1 and job2.
std::string jobsJson(int count, const std::string& script) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i) {
    entries.push_back(testutil::jobEntry(
        {.name = "job" + std::to_string(i), .script = script}));
  }
  return testutil::jobsFile(entries);
}

// Four jobs, of which two are due: "first" fails and "second" succeeds, so the counts 2, 1 and 1
// also show that a failure does not end the pass.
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
  // An hour ahead, so this job stays out of both passes however slowly the test runs.
  jobs[2].nextRun = std::time(nullptr) + 3600;
  jobs[3].nextRun = 0;  // adopted without scheduling: never due
  CronJobs store(dir.path() / "jobs.json", logger, std::move(jobs));
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);

  const ExecutionReport report = scheduler.runOnce();
  EXPECT_EQ(report.executed, 2u);
  EXPECT_EQ(report.succeeded, 1u);
  EXPECT_EQ(report.failed, 1u);
  // The file is read straight afterwards, so what the logger still holds has to be written out
  // first.
  logger.flush();
  const std::string log = dir.readFile("test.log");
  const auto failed = log.find("Job 'first' failed: ");
  const auto started = log.find("Starting job 'second'");
  ASSERT_NE(failed, std::string::npos);
  ASSERT_NE(started, std::string::npos);
  // Offsets in the log stand for time: the failure of the first job was written before the second
  // one started, which is the order of the store.
  EXPECT_LT(failed, started);
  EXPECT_EQ(log.find("'later'"), std::string::npos);
  EXPECT_EQ(log.find("'never'"), std::string::npos);

  EXPECT_EQ(scheduler.runOnce().executed, 0u);  // rescheduled into the future
}

// A stop requested before run() has to be remembered, or run() would go on looping on the test's
// own thread and the test would hang.
TEST(Scheduler, StopBeforeRunLogsStartAndStopOnly) {
  TempDir dir;
  const auto ok = dir.writeFile("ok.lua", "");
  Logger logger(fileOnly(dir));
  std::vector<Job> jobs = {makeJob("due", "* * * * * *", ok)};
  // One second after the epoch, so the job is long overdue. That "Starting job" is missing from
  // the log is then due to the stop and not to the schedule.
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
  // Filled on the loop's thread with no lock.
  std::vector<std::string> events;

 private:
  void running() override { events.emplace_back("running"); }
  void reloading() override { events.emplace_back("reloading"); }
  // The view is copied into a string, so the record does not depend on how long the caller keeps
  // the text.
  void reloaded(std::string_view line) override {
    events.push_back("reloaded: " + std::string(line));
  }
  void stopping() override { events.emplace_back("stopping"); }
};

// Takes one loop through a good reload and then a broken one. The listener's record at the end
// shows that both are framed by the same pair of calls, with "running" before and "stopping" after
// them.
TEST(Scheduler, ReloadOnALiveLoopReplacesOrKeepsTheJobs) {
  TempDir dir;
  dir.writeFile("noop.lua", "");
  // The entry names its script by a relative path, which is why the working directory is changed
  // below before the loop starts.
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

  // The file must not be rewritten before the loop is up with one job, because the counts expected
  // from the reload are differences against that job.
  ASSERT_NE(waitForLog(dir, "Scheduler started with 1 job(s)"), kMissing);
  dir.writeFile("jobs.json", jobsJson(3, "noop.lua"));
  scheduler.requestReload();
  // The file went from job0 alone to job0, job1 and job2: two added, and job0 is the same entry as
  // before, so nothing is removed or changed.
  EXPECT_NE(waitForLog(dir, "Reloaded " + jobsFile.string() +
                                ": 3 job(s) (2 added, 0 removed, 0 changed)"),
            kMissing);

  dir.writeFile("jobs.json", "{ not json");
  scheduler.requestReload();
  // The position is kept so that the next wait accepts only a run of job2 that finished after the
  // failed reload. An earlier finish would prove nothing about the jobs being kept.
  const std::size_t failed = waitForLog(
      dir, "Reload failed, keeping the previous jobs: Invalid JSON in ");
  ASSERT_NE(failed, kMissing);
  // The three jobs of the last good file keep running.
  EXPECT_NE(waitForLog(dir, "Job 'job2' finished in ", failed), kMissing);

  // Joined by hand here, not left to the destructor, because the listener's events and the last
  // log line are checked below.
  loop.join();
  // The request is used up once the loop has handled it, even though the last reload failed.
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
  // Makes a new Scheduler for each pass, so whatever carries over from one pass to the next is
  // held in `jobs`, such as nextRun and lastRun. Tests that need observers, counts or
  // rescheduleFrom keep a scheduler of their own.
  ExecutionReport pass(CronJobs& jobs, std::time_t now) {
    Scheduler scheduler(jobs, runner_, log_.logger());
    return scheduler.runDue(now);
  }

  // Has to come before noon_, which is computed from local time while the members are being
  // initialised.
  testutil::ScopedTimeZone zone_{"UTC0"};
  TempDir dir_;
  // Declared before runner_, which takes its logger during construction.
  LogCapture log_;

  // 12:00:07 on a day in the future, so that every-15-seconds jobs have a
  // predictable next run.
  const std::time_t noon_ = testutil::localInstant(2030, 5, 1, 12, 0, 0);
  const std::time_t now_ = noon_ + 7;
  LuaRunner runner_{log_.logger()};
};

TEST_F(DueJobsTest, OnlyDueJobsRun) {
  const fs::path ok = script("ok.lua", "");
  // Due by its time, so the enabled flag alone keeps it from running.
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
  // A pass leaves the times of jobs it did not run as they were, including the disabled one whose
  // time has come.
  EXPECT_EQ(jobs.jobs()[0].nextRun, now_ + 1);
  EXPECT_EQ(jobs.jobs()[2].nextRun, now_);

  // A job whose next run is the pass instant itself is due.
  const ExecutionReport next = pass(jobs, now_ + 1);
  EXPECT_EQ(next.executed, 1u);
  EXPECT_EQ(jobs.jobs()[0].lastRun, now_ + 1);
}

// "first" was due two seconds before the pass and "second" exactly at it. Both are taken in the
// same pass, and the failure of the one does not touch the other.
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
  // An ASSERT, because the lines are indexed below and a shorter list would be read past its end.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "DEBUG Starting job 'first'");
  EXPECT_THAT(lines[1], StartsWith("ERROR Job 'first' failed: " + bad.string() +
                                   ":1: boom\n"));
  EXPECT_EQ(lines[2], "DEBUG Starting job 'second'");
  // The name in brackets is the prefix given to what a job prints; the second one is the value of
  // cron.name printed by the script.
  EXPECT_EQ(lines[3], "INFO [second] second");
  const Job& first = jobs.jobs()[0];
  const Job& second = jobs.jobs()[1];
  // The logged duration and the stored one must be the same measurement, so the expected text is
  // formatted from the stored value.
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
  // Counted from the pass at noon_ + 27, the next quarter mark is noon_ + 30. Counting from the
  // old due time would give the same here, but a second pass at the same instant must then find
  // nothing to do.
  EXPECT_EQ(jobs.jobs()[0].nextRun, noon_ + 30);
  EXPECT_EQ(pass(jobs, noon_ + 27).executed, 0u);
  EXPECT_EQ(pass(jobs, noon_ + 30).executed, 1u);
  // A pass exactly on a mark schedules the mark after it, so the job cannot become due twice for
  // noon_ + 30.
  EXPECT_EQ(jobs.jobs()[0].nextRun, noon_ + 45);
}

// The expression ends with a year, so the start of 2030 is its last match. After that run no next
// time can be found, and the job is disabled with nextRun set to 0 instead of being left due.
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
  // A minute later the job is still in the store but is not picked up again.
  EXPECT_EQ(pass(jobs, last + 60).executed, 0u);
}

// A script that cannot be opened is an ordinary failed run: it is counted and logged, and the job
// keeps its place in the schedule, so it can recover once the file exists.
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
  // No script ran, so the duration is exactly zero and not merely small.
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
    // Gives "ok quick" for a run without an error message and "failed bad: ..." for one with it,
    // so a test can match the outcome by the start of the text.
    events.push_back(std::string(runOutcomeName(run.outcome)) + " " +
                     run.jobName +
                     (run.errorMessage.empty() ? "" : ": " + run.errorMessage));
  }
  std::vector<std::string> events;
};

TEST_F(DueJobsTest, AWaitingRunGivesWayToTheJobsAfterIt) {
  // Sleeps long enough for both other jobs to finish first. What the shell command prints is
  // expected in the log under the job's name, just like the output of print.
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
  // Returns only when the waiting runs have ended too, so the report and the log are complete
  // here.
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
  // "slow" started first but ends last: its sleep let "quick" run to its end and "bad" start, wait
  // 0.01 s and fail.
  EXPECT_EQ(lines[6], "INFO [slow] late");
  EXPECT_EQ(lines[7], "INFO [slow] done");
  EXPECT_THAT(lines[8], StartsWith("INFO Job 'slow' finished in "));
  // The time spent asleep counts towards a run's duration.
  EXPECT_GE(jobs.jobs()[0].lastDuration, 0.2);
  EXPECT_THAT(
      observer.events,
      ElementsAre("started slow", "started quick", "ok quick", "started bad",
                  StartsWith("failed bad: "), "ok slow"));
}

// The spinning script never gives way by itself, so the limit has to break into running Lua code.
// Until it does, "ok" cannot start, which is why "started ok" comes after the timeout in the
// events.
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
  // The report has no separate count for timeouts: such a run is a failed one there, while
  // observers are told the outcome "timed out".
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

// --- Retries and failure hooks ---------------------------------------------

// Every start and end with its attempt and the steady time it was told.
class AttemptObserver : public RunObserver {
 public:
  struct Event {
    std::string text;  // "started flaky 2", "failed flaky 2", ...
    std::chrono::steady_clock::time_point at;
  };
  void runStarted(const RunStarted& run) override {
    // Attempts are numbered from 1. Hook runs are marked as manual, so the start of a hook reads
    // "started notify 1 manual"; the end of a run carries no such mark.
    events.push_back({"started " + run.jobName + " " +
                          std::to_string(run.attempt) +
                          (run.manual ? " manual" : ""),
                      std::chrono::steady_clock::now()});
  }
  void runFinished(const RunFinished& run) override {
    events.push_back({std::string(runOutcomeName(run.outcome)) + " " +
                          run.jobName + " " + std::to_string(run.attempt),
                      std::chrono::steady_clock::now()});
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> all;
    for (const Event& event : events) all.push_back(event.text);
    return all;
  }
  // Uses at(), so a missing event throws and fails the test where operator[] would read past the
  // end.
  double secondsBetween(std::size_t from, std::size_t to) const {
    return std::chrono::duration<double>(events.at(to).at - events.at(from).at)
        .count();
  }
  std::vector<Event> events;
};

// Fails until its `tries` global reaches `succeedAt` (0: never).
std::string flakyScript(int succeedAt) {
  return "tries = (tries or 0) + 1\n"
         "if " +
         std::to_string(succeedAt) + " == 0 or tries < " +
         std::to_string(succeedAt) + " then error('try ' .. tries) end\n";
}

TEST_F(DueJobsTest, AFailedRunIsTriedAgainAfterTheDelayTimesTheBackoff) {
  const fs::path flaky = script("flaky.lua", flakyScript(3));
  Job job = makeJob("flaky", kEverySecond, flaky, now_);
  // The wait before retry n is 0.2 * 2^(n-1): 0.2 s, then 0.4 s. The count is of retries, so with
  // the first attempt there can be 4, as in "attempt 1 of 4"; the third succeeds and the fourth is
  // not needed.
  job.retry = RetryPolicy{.delaySeconds = 0.2, .backoff = 2, .count = 3};
  CronJobs jobs(dir() / "jobs.json", log_.logger(), {job});
  Scheduler scheduler(jobs, runner_, log_.logger());
  AttemptObserver observer;
  scheduler.addObserver(observer);
  const ExecutionReport report = scheduler.runDue(now_);
  // Three attempts are one run to the report, and only its final outcome is counted.
  EXPECT_EQ(report.executed, 1u);
  EXPECT_EQ(report.succeeded, 1u);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_THAT(observer.texts(), ElementsAre("started flaky 1", "failed flaky 1",
                                            "started flaky 2", "failed flaky 2",
                                            "started flaky 3", "ok flaky 3"));
  // The waits are timers: never shorter than asked, and not much longer.
  const double first = observer.secondsBetween(1, 2);
  // Events come in pairs of start and end, so 3 is the end of the second attempt and 4 the start
  // of the third.
  const double second = observer.secondsBetween(3, 4);
  RecordProperty("first_wait_s", std::to_string(first));
  RecordProperty("second_wait_s", std::to_string(second));
  EXPECT_GE(first, 0.2);
  // The lower bound is exact, while a full second of slack above it allows for a busy machine.
  EXPECT_LT(first, 0.2 + 1.0);
  EXPECT_GE(second, 0.4);
  EXPECT_LT(second, 0.4 + 1.0);
  const std::vector<std::string> lines = log_.lines();
  const std::string where = flaky.string() + ":2: ";
  EXPECT_THAT(lines, testing::Contains(StartsWith(
                         "WARN Job 'flaky' failed: " + where +
                         "try 1; attempt 1 of 4, next in 0.2 s\n\tstack "
                         "traceback:")));
  EXPECT_THAT(lines, testing::Contains(
                         StartsWith("WARN Job 'flaky' failed: " + where +
                                    "try 2; attempt 2 of 4, next in 0.4 s\n")));
  EXPECT_THAT(lines, testing::Contains(testing::AllOf(
                         StartsWith("INFO Job 'flaky' finished in "),
                         testing::EndsWith("; attempt 3 of 4"))));
  EXPECT_EQ(scheduler.counts("flaky")->retries, 2u);
  EXPECT_TRUE(jobs.jobs()[0].lastSuccess);
}

// The table: what a failure starts, and what the hook's script is told.
TEST_F(DueJobsTest, AFailureForGoodRunsTheHookOnceWithItsDetails) {
  // Prints the fields separated by tabs. The start time differs from run to run, so only its Lua
  // type is printed, which gives a fixed text to compare with.
  const std::string tell =
      "local f = cron.failure\n"
      "print(f.job, f.due, f.outcome, f.error, f.attempts,\n"
      "      math.type(f.started))\n";
  const fs::path notify = script("notify.lua", tell);
  const fs::path failingNotify = script("bad_notify.lua", tell + "error('x')");
  const fs::path fails = script("fails.lua", flakyScript(0));
  const fs::path spin = script("spin.lua", "while true do end");
  const fs::path ok = script("ok.lua", "");
  struct Case {
    const char* name;
    std::string failedScript;
    std::optional<RetryPolicy> retry;
    std::optional<double> timeout;
    bool hookFails;
    std::vector<std::string> hookLines;  // what the hook printed
  };
  // The hook is told the time the failed run was due, which is the nextRun given to "broken".
  const std::string due = std::to_string(now_);
  const Case cases[] = {
      {.name = "a failed run",
       .failedScript = fails.string(),
       .retry = std::nullopt,
       .timeout = std::nullopt,
       .hookFails = false,
       .hookLines = {"INFO [notify] broken\t" + due + "\tfailed\t" +
                     fails.string() + ":2: try 1\t1\tfloat"}},
      {.name = "after its retries",
       .failedScript = fails.string(),
       .retry = RetryPolicy{.delaySeconds = 0.01, .backoff = 1, .count = 2},
       .timeout = std::nullopt,
       .hookFails = false,
       .hookLines = {"INFO [notify] broken\t" + due + "\tfailed\t" +
                     fails.string() + ":2: try 3\t3\tfloat"}},
      {.name = "past its time limit",
       .failedScript = spin.string(),
       .retry = std::nullopt,
       .timeout = 0.05,
       .hookFails = false,
       .hookLines = {"INFO [notify] broken\t" + due +
                     "\ttimed out\ttime limit of 0.05 s exceeded\t1\tfloat"}},
      {.name = "a hook that fails starts nothing more",
       .failedScript = fails.string(),
       .retry = std::nullopt,
       .timeout = std::nullopt,
       .hookFails = true,
       .hookLines = {"INFO [notify] broken\t" + due + "\tfailed\t" +
                     fails.string() + ":2: try 1\t1\tfloat"}},
      {.name = "a run that succeeds starts no hook",
       .failedScript = ok.string(),
       .retry = std::nullopt,
       .timeout = std::nullopt,
       .hookFails = false,
       .hookLines = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log, store and scheduler per case, so the printed lines and the counts belong to that
    // case alone.
    LogCapture log;
    LuaRunner runner(log.logger());
    Job broken = makeJob("broken", kEverySecond, c.failedScript, now_);
    broken.retry = c.retry;
    broken.timeout = c.timeout;
    broken.onFailure = "notify";
    // Disabled, as a hook job usually is: it runs as a hook all the same.
    Job hook = makeJob("notify", kEverySecond,
                       c.hookFails ? failingNotify : notify, 0);
    hook.enabled = false;
    // The hook has a hook of its own, so the case where "notify" fails can show that a hook's
    // failure starts no further one.
    hook.onFailure = "last";
    Job last = makeJob("last", kEverySecond, notify, 0);
    last.enabled = false;
    CronJobs jobs(dir() / "jobs.json", log.logger(), {broken, hook, last});
    Scheduler scheduler(jobs, runner, log.logger());
    AttemptObserver observer;
    scheduler.addObserver(observer);
    const ExecutionReport report = scheduler.runDue(now_);
    // The hook run is not part of the report, which counts the due job only.
    EXPECT_EQ(report.executed, 1u);
    std::vector<std::string> printed;
    for (const std::string& line : log.lines()) {
      // Output printed by a script is logged as "INFO [job] ...", while the scheduler's own
      // messages begin with "INFO Job", so the bracket tells them apart.
      if (line.starts_with("INFO [")) printed.push_back(line);
    }
    EXPECT_EQ(printed, c.hookLines);
    const std::vector<std::string> events = observer.texts();
    const auto hookStarts =
        std::count(events.begin(), events.end(), "started notify 1 manual");
    EXPECT_EQ(hookStarts, c.hookLines.empty() ? 0 : 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "started last 1 manual"),
              0);
    if (c.hookFails) {
      EXPECT_THAT(log.lines(),
                  testing::Contains(StartsWith(
                      "WARN Job 'notify' failed: " + failingNotify.string() +
                      ":4: x (onFailure run for 'broken')\n")));
      // Booked under the job whose failure started the hook, not under "notify".
      EXPECT_EQ(scheduler.counts("broken")->hookFailures, 1u);
    }
    if (!c.hookLines.empty()) {
      EXPECT_EQ(scheduler.counts("broken")->hookRuns, 1u);
    }
  }
}

// A stop while an attempt waits for its delay: no further attempt.
TEST(Scheduler, AStopCancelsThePendingAttempt) {
  TempDir dir;
  const auto fails = dir.writeFile("fails.lua", "error('down')");
  Logger logger(fileOnly(dir));
  Job job = makeJob("fails", kEverySecond, fails,
                    static_cast<std::time_t>(timeutil::currentSeconds()));
  // A minute is far longer than the test takes, so the second attempt is still pending when the
  // stop comes. Five retries and the first attempt make the "of 6" in the log.
  job.retry = RetryPolicy{.delaySeconds = 60, .backoff = 1, .count = 5};
  CronJobs store(dir.path() / "jobs.json", logger, {job});
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);
  AttemptObserver observer;
  scheduler.addObserver(observer);
  {
    // Leaving this block stops and joins the loop, also when the ASSERT returns early, so the log
    // and the observer are read after the thread has ended.
    RunningLoop loop(scheduler);
    ASSERT_NE(waitForLog(dir, "; attempt 1 of 6, next in 60 s"), kMissing);
    // Between two attempts the job still counts as running, which is what keeps its next due time
    // from starting it a second time.
    EXPECT_TRUE(scheduler.isRunning("fails"));
  }
  const std::string log = dir.readFile("test.log");
  EXPECT_NE(log.find("Stopping: 1 pending attempt(s) cancelled"), kMissing)
      << log;
  EXPECT_TRUE(log.ends_with("[INFO ] Scheduler stopped\n")) << log;
  // The every-second job was never started again while its attempt waited.
  EXPECT_THAT(observer.texts(),
              ElementsAre("started fails 1", "failed fails 1"));
}

TEST_F(DueJobsTest, RescheduleFromMovesEveryEnabledJob) {
  const fs::path ok = script("ok.lua", "");
  Job off = makeJob("off", "*/15 * * * * *", ok, 0);
  off.enabled = false;
  CronJobs jobs(dir() / "jobs.json", log_.logger(),
                {makeJob("quarter", "*/15 * * * * *", ok, now_), off});
  Scheduler scheduler(jobs, runner_, log_.logger());
  // 31 seconds past noon, so the next quarter mark is noon_ + 45. It replaces the earlier due time
  // now_, which has not been run; the disabled job is passed over and keeps 0.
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
  // Due one second from now. The run then lasts 1.5 s, so the next due time, a second after the
  // start, falls while it is still going on.
  CronJobs store(
      dir.path() / "jobs.json", logger,
      {makeJob("slow", kEverySecond, slow,
               static_cast<std::time_t>(timeutil::currentSeconds()) + 1)});
  LuaRunner runner(logger);
  Scheduler scheduler(store, runner, logger);
  RecordingObserver observer;
  scheduler.addObserver(observer);
  // Declared outside the block because the position is used again after the loop has been joined.
  std::size_t skipped = kMissing;
  {
    RunningLoop loop(scheduler);
    skipped = waitForLog(
        dir, "WARN ] Job 'slow' is still running; skipped the run due at ");
    ASSERT_NE(skipped, kMissing);
    // Waits for the first run to end by itself, so that the stop does not cut it short.
    EXPECT_NE(waitForLog(dir, "Job 'slow' finished in ", skipped), kMissing);
  }
  const std::string log = dir.readFile("test.log");
  // "YYYY-MM-DD HH:MM:SS" follows, then the end of the line.
  const std::size_t stamp = log.find(" at ", skipped) + 4;
  // 10 characters of date, a space and 8 of time make 19. The 4 added above is the length of " at
  // ", which moves the position to the start of the date.
  EXPECT_EQ(log.find('\n', stamp) - stamp, 19u) << log;
  ASSERT_GE(observer.events.size(), 3u);
  EXPECT_EQ(observer.events[0], "started slow");
  EXPECT_EQ(observer.events[1], "skipped slow");
  // Never two runs at once: every start is followed by that run's end.
  int live = 0;
  for (const std::string& event : observer.events) {
    if (event.starts_with("started")) ++live;
    // A run ends here either by itself or at the stop. "skipped" is neither a start nor an end and
    // leaves the number alone.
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
  // Far shorter than the 60 s sleep, so the run is sure to outlast the grace and the test ends
  // quickly.
  scheduler.setStopGrace(0.1);
  {
    RunningLoop loop(scheduler);
    // The stop must find the run already started, otherwise there would be nothing to cut short.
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
  // Makes sure the loop is already up with an empty store, so the job can only be noticed through
  // jobsChanged().
  ASSERT_NE(waitForLog(dir, "Scheduler started with 0 job(s)"), kMissing);
  // Posted so that the store is changed on the thread that uses it. The lambda holds references to
  // locals, which is sound because `loop` is declared after them and is therefore joined before
  // they are destroyed.
  scheduler.loop().post([&] {
    // The job comes without a next run, so the time passed here is what it is scheduled from.
    store.addJob(makeJob("late", kEverySecond, ok),
                 static_cast<std::time_t>(timeutil::currentSeconds()));
    scheduler.jobsChanged();
  });
  EXPECT_NE(waitForLog(dir, "Job 'late' finished in "), kMissing);
}

}  // namespace
