/*
 * Tests how due runs pass from the scheduler through a gate into the ledger, and what the ledger
 * then says about missed, failed and unfinished runs. Scripted gates pin down what the scheduler
 * asks for and how it moves `nextRun`. Recorder tests use a SQLite file in a temporary folder, or
 * a fake ledger that fails on demand. The recorder may write after the call that reports an event,
 * so most tests flush it or let it go out of scope before they read rows. Times are fixed UTC
 * instants in 2030, except where the real clock is what is tested.
 */
#include "run_recorder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cron_fixtures.h"
#include "event_loop.h"
#include "jobs.h"
#include "ledger.h"
#include "logger.h"
#include "lua_runner.h"
#include "scheduler.h"
#include "test_util.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::Not;
using testutil::LogCapture;
using testutil::TempDir;

// Leaves `nextRun` for the caller to set, since most tests want an exact due second rather than
// one computed from the real clock. The default script is a placeholder for tests that never
// execute the job; tests that run it pass a file they wrote.
Job makeJob(const std::string& name, const std::string& cronText,
            const std::filesystem::path& script = "none.lua") {
  Job job;
  job.name = name;
  job.cronText = cronText;
  job.script = script;
  job.expression = cron::make_cron(cronText);
  job.zone = *cron::load_zone("UTC");
  return job;
}

// Reads the text as UTC by appending a zero offset, which matches the zone `makeJob` gives its
// jobs. The results therefore do not depend on the machine's time zone.
std::time_t at(const char* text) {
  return crontest::instantOf(std::string(text) + " +0000");
}

// The interval is open at `since` and closed at `now`. With a daily 02:00 job, `since` at 02:00
// finds nothing by 03:00, because that run is already accounted for, while `now` at exactly 02:00
// finds it.
struct LatestCase {
  const char* cron;
  const char* since;
  const char* now;
  const char* expected;  // nullptr: none
};

// The latest due time in (since, now], however far back `since` lies.
constexpr LatestCase kLatestCases[] = {
    {"* * * * * *", "2030-06-01 12:00:00", "2030-06-01 12:00:09",
     "2030-06-01 12:00:09"},
    {"0 0 2 * * *", "2030-05-31 01:00:00", "2030-06-01 03:00:00",
     "2030-06-01 02:00:00"},
    {"0 0 2 * * *", "2030-06-01 02:00:00", "2030-06-01 03:00:00", nullptr},
    {"0 0 2 * * *", "2030-06-01 01:00:00", "2030-06-01 02:00:00",
     "2030-06-01 02:00:00"},
    {"0 * * * * *", "2020-01-01 00:00:00", "2030-06-01 12:34:56",
     "2030-06-01 12:34:00"},
    {"0 0 0 1 1 * 2025", "2020-01-01 00:00:00", "2030-06-01 00:00:00",
     "2025-01-01 00:00:00"},
    {"0 0 0 1 1 * 2035", "2020-01-01 00:00:00", "2030-06-01 00:00:00", nullptr},
    {"* * * * * *", "2030-06-01 12:00:00", "2030-06-01 12:00:00", nullptr},
};

// The row that starts in 2020 with a job due once a minute spans more than ten years, so it also
// exercises a search that cannot afford to step through all due times from `since`.
TEST(LatestDueBetween, MatchesTable) {
  for (const LatestCase& c : kLatestCases) {
    SCOPED_TRACE(testing::Message() << c.cron << " since " << c.since);
    const std::optional<std::time_t> found =
        latestDueBetween(makeJob("j", c.cron), at(c.since), at(c.now));
    // The streamed `*found` is evaluated only when the expectation fails, which is exactly when
    // there is a value to print.
    if (c.expected == nullptr) {
      EXPECT_FALSE(found) << *found;
    } else {
      EXPECT_EQ(found, std::optional<std::time_t>(at(c.expected)));
    }
  }
}

// Answers from a script, one list per pass, and keeps what it was asked.
class ScriptedGate : public RunGate {
 public:
  // Consumed from the front, one list for each call of `admit`. A test must queue a list before
  // the pass that needs it, with as many answers as there are runs in that pass.
  std::vector<std::vector<Admission>> answers;
  std::vector<std::vector<std::pair<std::string, std::time_t>>> asked;

  // The names are copied into strings, so `asked` can be compared after the pass whatever has
  // become of the jobs by then.
  std::vector<Admission> admit(const std::vector<DueStart>& runs) override {
    asked.emplace_back();
    for (const DueStart& run : runs) {
      asked.back().emplace_back(std::string(run.jobName), run.due);
    }
    std::vector<Admission> next = answers.front();
    answers.erase(answers.begin());
    return next;
  }
};

// Follows three jobs through three passes. At t, a is put off, b is dropped and moves on to 13:00,
// and c starts. At t+5, a still asks for t while c asks for t+1, the first second after its last
// run; having started late, c goes on to t+6. At t+6 both start.
TEST(RunGate, DecidesWhichDueRunsStartAndRetriesKeepTheirDueSecond) {
  TempDir dir;
  const auto script = dir.writeFile("ok.lua", "");
  LogCapture log;
  const std::time_t t = at("2030-06-01 12:00:00");
  std::vector<Job> jobs = {makeJob("a", "* * * * * *", script),
                           makeJob("b", "0 0 * * * *", script),
                           makeJob("c", "* * * * * *", script)};
  // Set before the jobs move into the store, so the first pass finds all three due at the same
  // second whatever their expressions say.
  for (Job& job : jobs) job.nextRun = t;
  CronJobs store(dir.path() / "jobs.json", log.logger(), std::move(jobs));
  LuaRunner runner(log.logger());
  Scheduler scheduler(store, runner, log.logger());
  ScriptedGate gate;
  scheduler.setRunGate(gate);
  gate.answers = {{Admission::Retry, Admission::Drop, Admission::Start},
                  {Admission::Retry, Admission::Start},
                  {Admission::Start, Admission::Start}};

  EXPECT_EQ(scheduler.runDue(t).executed, 1u);  // c only
  EXPECT_EQ(store.findJob("b")->nextRun, at("2030-06-01 13:00:00"));
  EXPECT_EQ(scheduler.runDue(t + 5).executed, 1u);
  EXPECT_EQ(scheduler.runDue(t + 6).executed, 2u);
  using Asked = std::pair<std::string, std::time_t>;
  EXPECT_THAT(
      gate.asked,
      ElementsAre(ElementsAre(Asked{"a", t}, Asked{"b", t}, Asked{"c", t}),
                  // a asks for the due second it was refused.
                  ElementsAre(Asked{"a", t}, Asked{"c", t + 1}),
                  ElementsAre(Asked{"a", t}, Asked{"c", t + 6})));
}

// A host of a fleet whose pass came late (it waited on the shared ledger)
// goes on to each due time it passed over, as far back as its reach: every
// host is late together when the database stalls, and a due time they all
// folded would run nowhere. Later than that, or after a retry (an outage),
// the missed due times fold into one run as on one host.
TEST(RunGate, ALatePassOfAFleetGoesOnToTheDueTimesItPassedOver) {
  // Feeds one job through six passes that depend on each other: the `nextRun` one pass leaves is
  // the starting point of the next. The rows must therefore stay in this order.
  TempDir dir;
  const auto script = dir.writeFile("ok.lua", "");
  LogCapture log;
  const std::time_t t = at("2030-06-01 12:00:00");
  std::vector<Job> jobs = {makeJob("a", "* * * * * *", script)};
  jobs[0].nextRun = t;
  CronJobs store(dir.path() / "jobs.json", log.logger(), std::move(jobs));
  LuaRunner runner(log.logger());
  Scheduler scheduler(store, runner, log.logger());
  ScriptedGate gate;
  // The second argument is the reach in seconds. A pass at t+2 for a run due at t is within it, so
  // the job goes on to t+1. A pass at t+20 for t+3 is 17 seconds late, so the job skips to t+21.
  scheduler.setRunGate(gate, 5);
  struct Pass {
    std::time_t now;
    Admission answer;
    std::time_t asked;
    std::time_t nextRun;
  };
  // The last two rows show that a refused due second is kept apart from `nextRun`. After the retry
  // at t+21, `nextRun` already says t+22, yet the gate is asked for t+21 again at t+23. That is
  // only two seconds late, but the retry makes it fold, so t+24 follows and not t+22.
  const Pass passes[] = {
      {.now = t + 2, .answer = Admission::Start, .asked = t, .nextRun = t + 1},
      {.now = t + 2,
       .answer = Admission::Drop,
       .asked = t + 1,
       .nextRun = t + 2},
      {.now = t + 2,
       .answer = Admission::Start,
       .asked = t + 2,
       .nextRun = t + 3},
      // Beyond the reach: folded.
      {.now = t + 20,
       .answer = Admission::Start,
       .asked = t + 3,
       .nextRun = t + 21},
      {.now = t + 21,
       .answer = Admission::Retry,
       .asked = t + 21,
       .nextRun = t + 22},
      // Claimed at last after the retry: folded too.
      {.now = t + 23,
       .answer = Admission::Start,
       .asked = t + 21,
       .nextRun = t + 24},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(testing::Message() << "pass at t+" << pass.now - t
                                    << " asked for t+" << pass.asked - t);
    // Both lists are renewed for each pass, so a mismatch points at the pass named in the trace
    // and does not carry over into later ones.
    gate.answers = {{pass.answer}};
    gate.asked.clear();
    scheduler.runDue(pass.now);
    using Asked = std::pair<std::string, std::time_t>;
    EXPECT_THAT(gate.asked, ElementsAre(ElementsAre(Asked{"a", pass.asked})));
    EXPECT_EQ(store.findJob("a")->nextRun, pass.nextRun);
  }
  // Nothing was folded within the reach, so nothing was warned of there.
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("folded into one") !=
                                   std::string::npos;
                          }),
            1);
}

// Gives each test a fresh ledger file in its own folder.
class RecorderTest : public testing::Test {
 protected:
  // Also called directly by a test that has closed `ledger_`: the path stays the same, so a second
  // call reopens the existing file with its rows.
  void SetUp() override {
    LedgerOptions options;
    options.target = (dir_.path() / "ledger.db").string();
    ledger_ = Ledger::open(options, Ledger::Access::ReadWrite);
  }

  // Records a finished run of `job` due at `due`.
  void recordRun(const std::string& job, std::time_t due) {
    // Claims the run and then finishes it, as a real run would. The ledger takes starts and ends
    // in milliseconds, hence the factor of 1000, and the end 5 ms later agrees with the duration
    // of 0.005 s.
    const std::vector<Claim> claims =
        ledger_->claimRuns({{job, due, due * 1000}});
    ASSERT_TRUE(claims[0].shouldRun());
    ASSERT_TRUE(ledger_
                    ->finishRun(claims[0].ticket, {.endMs = due * 1000 + 5,
                                                   .outcome = RunOutcome::Ok,
                                                   .durationSeconds = 0.005,
                                                   .error = ""})
                    .ok);
  }

  // Declared before `ledger_`, so that the ledger is destroyed first and its file is closed before
  // the folder object goes.
  TempDir dir_;
  LogCapture log_;
  std::unique_ptr<Ledger> ledger_;
};

// `seen` says whether the ledger knew the job before the load, and `lastDue` is the due time of
// its last recorded run, if there was one.
struct MissedCase {
  const char* name;
  bool catchUp;
  bool seen;
  std::optional<const char*> lastDue;
  RunRecorder::Missed mode;
  std::optional<const char*> expectedNextRun;  // nullopt: left alone
};

// An hourly job is loaded at 12:30 with 13:00 as its next run, so the latest due time is 12:00. If
// the last recorded run was for 11:00, the 12:00 run was missed and `nextRun` goes back to it; if
// it was for 12:00, nothing was. `Once` does this even for a job without `catchUp`, but neither
// mode invents a missed run for a job the ledger had not seen.
TEST_F(RecorderTest, LoadedJobsCatchUpOnlyWhatTheLedgerSaysWasMissed) {
  using Missed = RunRecorder::Missed;
  const MissedCase cases[] = {
      {"missed", true, true, "2030-06-01 11:00:00", Missed::CatchUp,
       "2030-06-01 12:00:00"},
      {"ranLast", true, true, "2030-06-01 12:00:00", Missed::CatchUp,
       std::nullopt},
      {"plain", false, true, "2030-06-01 11:00:00", Missed::CatchUp,
       std::nullopt},
      {"unseen", true, false, std::nullopt, Missed::CatchUp, std::nullopt},
      {"plainOnce", false, true, "2030-06-01 11:00:00", Missed::Once,
       "2030-06-01 12:00:00"},
      {"unseenOnce", false, false, std::nullopt, Missed::Once, std::nullopt},
  };
  const std::time_t now = at("2030-06-01 12:30:00");
  const std::time_t scheduled = at("2030-06-01 13:00:00");
  for (const MissedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one ledger, so the distinct job names are what keeps their histories apart.
    Job job = makeJob(c.name, "0 0 * * * *");
    job.catchUp = c.catchUp;
    job.nextRun = scheduled;
    // Noted at 10:00, before the due times in question, so that 12:00 falls in a period in which
    // the ledger already knew the job.
    if (c.seen) {
      ASSERT_TRUE(ledger_
                      ->noteJob({c.name, job.cronText, "none.lua", 0},
                                at("2030-06-01 10:00:00") * 1000)
                      .result.ok);
    }
    if (c.lastDue) recordRun(c.name, at(*c.lastDue));
    CronJobs store(dir_.path() / "jobs.json", log_.logger(), {job});
    EventLoop loop;
    RunRecorder recorder(*ledger_, store, log_.logger(), loop);
    recorder.jobsLoaded(now, c.mode);
    EXPECT_EQ(store.jobs()[0].nextRun,
              c.expectedNextRun ? at(*c.expectedNextRun) : scheduled);
    EXPECT_TRUE(ledger_->jobState(c.name)->seen) << "noted in any case";
  }
  // Only the scheduler's catch-up says so.
  EXPECT_THAT(log_.lines(),
              ElementsAre("WARN Job 'missed' missed its run at 2030-06-01 "
                          "12:00:00; running it now"));
}

TEST_F(RecorderTest, RecordsTheScheduledRunsTheirOutcomesAndSkips) {
  const auto ok = dir_.writeFile("ok.lua", "");
  const auto bad = dir_.writeFile("bad.lua", "error('boom')");
  const std::time_t t = at("2030-06-01 12:00:00");
  std::vector<Job> jobs = {makeJob("ok", "0 0 * * * *", ok),
                           makeJob("bad", "0 0 * * * *", bad)};
  for (Job& job : jobs) job.nextRun = t;
  CronJobs store(dir_.path() / "jobs.json", log_.logger(), std::move(jobs));
  LuaRunner runner(log_.logger());
  Scheduler scheduler(store, runner, log_.logger());
  {
    // Scoped so that the recorder is gone, and its pending ends are written, before the rows are
    // read below.
    RunRecorder recorder(*ledger_, store, log_.logger(), runner.loop());
    scheduler.addObserver(recorder);
    scheduler.setRunGate(recorder);
    // The pass comes one second late, but the rows must carry the due second t. Both runs count as
    // executed, including the one whose script raises an error.
    EXPECT_EQ(scheduler.runDue(t + 1).executed, 2u);
    // Reported by hand, without an admission before it: a skipped run has no claim to finish, and
    // still gets a row of its own.
    recorder.runFinished({"ok", t + 3600, RunOutcome::Skipped, "", 0.0});
  }  // the recorder writes what is left when it goes
  const std::vector<RunRecord> runs = ledger_->lastRuns("", 10);
  std::vector<std::tuple<std::string, std::time_t, std::string>> seen;
  for (const RunRecord& run : runs) {
    seen.emplace_back(run.job, run.dueSecond,
                      std::string(runOutcomeName(run.outcome)));
  }
  using Row = std::tuple<std::string, std::time_t, std::string>;
  EXPECT_THAT(seen, testing::UnorderedElementsAre(
                        Row{"ok", t, "ok"}, Row{"bad", t, "failed"},
                        Row{"ok", t + 3600, "skipped"}));
}

// --run: its end is in the ledger as soon as the run is over, and no
// writer thread is started for it.
TEST_F(RecorderTest, OnTheCallersThreadAnEndIsWrittenAsItComes) {
  const auto bad = dir_.writeFile("bad.lua", "error('boom')");
  CronJobs store(dir_.path() / "jobs.json", log_.logger(),
                 {makeJob("bad", "0 0 * * * *", bad)});
  LuaRunner runner(log_.logger());
  Scheduler scheduler(store, runner, log_.logger());
  // Counts the entries of /proc/self/task, where Linux keeps one directory for each thread of the
  // process.
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  // Taken after the runner and scheduler exist but before the recorder does, so a difference at
  // the end can only come from the recorder or the run.
  const auto before = threads();
  RunRecorder recorder(*ledger_, store, log_.logger(), runner.loop());
  recorder.writeOnCallersThread();
  scheduler.addObserver(recorder);
  EXPECT_FALSE(scheduler.runJob(*store.findJob("bad")).success);
  // Read without a flush while the recorder is still alive, which is the point: the row must be
  // there as soon as `runJob` returns.
  const std::vector<RunRecord> runs = ledger_->lastRuns("bad", 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].manual);
  EXPECT_EQ(runs[0].outcome, RunOutcome::Failed);
  EXPECT_EQ(threads(), before);
}

// A ledger whose writes fail, or whose claims cannot be made, on demand.
class FlakyLedger : public Ledger {
 public:
  bool writesFail = false;
  bool unreachable = false;
  // Counts the ends that were really accepted; batches handed over while `writesFail` is set are
  // not added.
  std::size_t finished = 0;

  std::string displayName() const override { return "flaky"; }
  bool shared() const override { return true; }
  WriteResult recordSkipped(std::string_view, std::int64_t,
                            std::int64_t) override {
    return result();
  }
  JobNote noteJob(const JobDefinition&, std::int64_t) override {
    return {result(), {}};
  }
  std::optional<JobState> jobState(std::string_view) override {
    return JobState{};
  }
  WriteResult prune(std::size_t) override { return result(); }
  WriteResult heartbeat() override { return result(); }
  std::vector<RunRecord> lastRuns(std::string_view, std::size_t) override {
    return {};
  }
  std::vector<HostRecord> hosts() override { return {}; }

 protected:
  // `unreachable` wins over `writesFail`. The difference matters to the recorder: an `Unrecorded`
  // claim lets the run start although no row was written, while an `Unavailable` one holds it
  // back, as another host might have claimed it.
  std::vector<Claim> claimDue(const std::vector<DueRun>& due) override {
    std::vector<Claim> claims;
    for (const DueRun& run : due) {
      Claim claim;
      claim.ticket = {1, run.job, run.dueSecond, run.startMs, false, true};
      claim.status = unreachable  ? ClaimStatus::Unavailable
                     : writesFail ? ClaimStatus::Unrecorded
                                  : ClaimStatus::Claimed;
      if (claim.status != ClaimStatus::Claimed) claim.message = "disk full";
      claims.push_back(claim);
    }
    return claims;
  }
  Claim startManual(std::string_view, std::int64_t) override { return {}; }
  WriteResult writeFinishes(const std::vector<FinishedRun>& runs) override {
    if (!writesFail) finished += runs.size();
    return result();
  }

 private:
  WriteResult result() const {
    return writesFail ? WriteResult{false, "Cannot write: disk full"}
                      : WriteResult{};
  }
};

// Two outages of three passes each, of different kinds. While writes fail, each pass still runs
// the job; while claims cannot be made, none does.
TEST(RunRecorder, FailuresAreLoggedOnceAndTheRunsGoOn) {
  TempDir dir;
  const auto script = dir.writeFile("ok.lua", "");
  LogCapture log;
  const std::time_t t = at("2030-06-01 12:00:00");
  CronJobs store(dir.path() / "jobs.json", log.logger(),
                 {makeJob("a", "* * * * * *", script)});
  LuaRunner runner(log.logger());
  Scheduler scheduler(store, runner, log.logger());
  FlakyLedger ledger;
  RunRecorder recorder(ledger, store, log.logger(), runner.loop());
  scheduler.addObserver(recorder);
  scheduler.setRunGate(recorder);
  // Pulls the job back to `now` if its next run lies later, and tells the scheduler because the
  // change was made behind its back. The flush settles this pass's writes before the test switches
  // the ledger's flags for the next one.
  auto pass = [&](std::time_t now) {
    store.jobs()[0].nextRun = std::min(store.jobs()[0].nextRun, now);
    scheduler.jobsChanged();
    const std::size_t ran = scheduler.runDue(now).executed;
    recorder.flush();
    return ran;
  };

  ledger.writesFail = true;
  store.jobs()[0].nextRun = t;
  for (std::time_t s = t; s < t + 3; ++s) EXPECT_EQ(pass(s), 1u);
  ledger.writesFail = false;
  EXPECT_EQ(pass(t + 3), 1u);
  // The database cannot be reached: nothing runs, the due second waits.
  ledger.unreachable = true;
  for (std::time_t s = t + 4; s < t + 7; ++s) EXPECT_EQ(pass(s), 0u);
  ledger.unreachable = false;
  EXPECT_EQ(pass(t + 7), 1u);
  // These are the passes at t+3 and t+7. The three ends from the first outage are not written
  // later, or the count would be higher.
  EXPECT_EQ(ledger.finished, 2u) << "the two passes whose writes worked";

  std::vector<std::string> errors;
  for (const std::string& line : log.lines()) {
    // Drops debug output and the ordinary lines about jobs, then cuts the rest at the first colon,
    // so that the details after it do not matter to the comparison.
    if (!line.starts_with("DEBUG") && !line.starts_with("INFO Job")) {
      errors.push_back(line.substr(0, line.find(':')));
    }
  }
  // One line for each outage, however many failures it had, and one when
  // it is over.
  EXPECT_THAT(
      errors,
      ElementsAre("ERROR disk full (runs go on)",
                  testing::StartsWith("INFO Ledger writes work again after "),
                  "ERROR No run starts while the ledger cannot be reached",
                  testing::StartsWith("INFO Claiming runs again after ")));
}

}  // namespace

// Runs the loop with every-second jobs and records what the gate is told
// ahead of the first due second; stops there.
class PreparedGate : public RunGate {
 public:
  explicit PreparedGate(Scheduler& scheduler) : scheduler_(scheduler) {}
  // Dropping everything means no script would run even if the loop did reach the due second.
  std::vector<Admission> admit(const std::vector<DueStart>& runs) override {
    ++admitted;
    return std::vector<Admission>(runs.size(), Admission::Drop);
  }
  // Stores due times relative to `due`, since this test runs on the real clock and cannot know the
  // absolute second. Stopping from here is what makes `Scheduler::run` return.
  void prepare(std::time_t due, const std::vector<DueStart>& runs) override {
    told.emplace_back();
    for (const DueStart& run : runs) {
      told.back().emplace_back(std::string(run.jobName), run.due - due);
    }
    scheduler_.stop();
  }
  std::vector<std::vector<std::pair<std::string, std::time_t>>> told;
  int admitted = 0;

 private:
  Scheduler& scheduler_;
};

TEST(RunGate, IsToldOfTheRunsOfTheNextDueSecondBeforeIt) {
  TempDir dir;
  const auto script = dir.writeFile("ok.lua", "");
  LogCapture log;
  std::vector<Job> jobs = {
      makeJob("every", "* * * * * *", script),
      makeJob("yearly", "0 0 0 1 1 *", script),
      makeJob("off", "* * * * * *", script),
      makeJob("also", "* * * * * *", script),
  };
  jobs[2].enabled = false;
  CronJobs store(dir.path() / "jobs.json", log.logger(), std::move(jobs));
  // `nextRun` is computed from the real clock, because `run` waits on it. The disabled job is left
  // unscheduled and must not be announced.
  for (Job& job : store.jobs()) {
    if (job.enabled) store.scheduleJob(job, std::time(nullptr));
  }
  LuaRunner runner(log.logger());
  Scheduler scheduler(store, runner, log.logger());
  PreparedGate gate(scheduler);
  scheduler.setRunGate(gate);
  scheduler.run();
  // Told once, of the enabled jobs due then, in file order; the stop came
  // before the second, so nothing was admitted.
  using Told = std::pair<std::string, std::time_t>;
  EXPECT_THAT(gate.told,
              ElementsAre(ElementsAre(Told{"every", 0}, Told{"also", 0})));
  EXPECT_EQ(gate.admitted, 0);
}

// Claims made ahead, on a real ledger file through the recorder.
class AheadTest : public RecorderTest {
 protected:
  // Runs before `SetUp`, so the folder and log of the base class are usable here but `ledger_` is
  // still null. The store is an optional because the script must be written before its jobs can be
  // made.
  AheadTest() {
    const auto script = dir_.writeFile("ok.lua", "");
    std::vector<Job> jobs = {makeJob("a", "* * * * * *", script),
                             makeJob("b", "* * * * * *", script)};
    store_.emplace(dir_.path() / "jobs.json", log_.logger(), std::move(jobs));
  }

  // The rows as (job, due, outcome), oldest first.
  std::vector<std::tuple<std::string, std::time_t, std::string>> rows() {
    std::vector<std::tuple<std::string, std::time_t, std::string>> seen;
    for (const RunRecord& run : ledger_->lastRuns("", 10)) {
      // `lastRuns` gives the newest first; inserting at the front turns the order round.
      seen.emplace(seen.begin(), run.job, run.dueSecond,
                   std::string(runOutcomeName(run.outcome)));
    }
    return seen;
  }

  const std::time_t t_ = at("2030-06-01 12:00:00");
  // Built from `t_`, so it must stay declared after it.
  const std::vector<DueStart> both_{{"a", t_}, {"b", t_}};
  std::optional<CronJobs> store_;
  LuaRunner runner_{log_.logger()};
};

// Holds the ledger's write lock from another connection: a claim made now
// would wait for it and fail.
class WriteLock {
 public:
  // `BEGIN IMMEDIATE` takes SQLite's write lock at once, without waiting for a first write. It can
  // fail if another connection is writing, so a test must check `locked()` before it relies on the
  // lock.
  explicit WriteLock(const std::filesystem::path& path) {
    sqlite3_open(path.c_str(), &db_);
    locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) ==
              SQLITE_OK;
  }
  // Nothing was written in the transaction, so the rollback just releases the lock and leaves the
  // file as it was.
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool locked() const { return locked_; }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

TEST_F(AheadTest, APreparedSecondStartsWithoutTheLedgerAndRecordsTheRealStart) {
  using Row = std::tuple<std::string, std::time_t, std::string>;
  {
    RunRecorder recorder(*ledger_, *store_, log_.logger(), runner_.loop());
    recorder.prepare(t_, both_);
    // The claims must be in the file before the lock is taken below; otherwise the lock would
    // block the prepare itself.
    recorder.flush();
    // Taken after the prepare, so a row that kept the time of the claim made ahead would fall
    // below it and fail the check.
    const std::int64_t before = systemMillis();
    {
      WriteLock lock(dir_.path() / "ledger.db");
      ASSERT_TRUE(lock.locked());
      EXPECT_THAT(recorder.admit(both_),
                  ElementsAre(Admission::Start, Admission::Start));
    }
    const std::int64_t after = systemMillis();
    recorder.runFinished({"a", t_, RunOutcome::Ok, "", 0.001});
    recorder.runFinished({"b", t_, RunOutcome::Failed, "boom", 0.001});
    recorder.flush();
    for (const RunRecord& run : ledger_->lastRuns("", 10)) {
      SCOPED_TRACE(run.job);
      EXPECT_GE(run.startMs, before);
      EXPECT_LE(run.startMs, after);
    }
  }
  EXPECT_THAT(rows(), ElementsAre(Row{"a", t_, "ok"}, Row{"b", t_, "failed"}));
  EXPECT_THAT(log_.lines(), Not(Contains(testing::HasSubstr("ledger"))));
}

struct AheadCase {
  const char* name;
  // After the prepare of a and b for t, before the recorder goes.
  std::function<void(RunRecorder&, std::time_t t)> then;
  std::vector<std::tuple<std::string, std::time_t, std::string>> rows;
};

// Each case prepares a and b for the same second and then departs from that plan. Claims left
// unused must vanish without a row, not turn up as lost or unfinished runs.
TEST_F(AheadTest, UnusedClaimsLeaveNoRunBehind) {
  using Row = std::tuple<std::string, std::time_t, std::string>;
  const AheadCase cases[] = {
      {.name = "a stop before the second",
       .then = [](RunRecorder&, std::time_t) {},
       .rows = {}},
      {.name = "a reload removed b",
       .then =
           [](RunRecorder& recorder, std::time_t t) {
             // Preparing the same second again without b withdraws b's claim and keeps a's.
             recorder.prepare(t, {{"a", t}});
             recorder.admit({{"a", t}});
             recorder.runFinished({"a", t, RunOutcome::Ok, "", 0.0});
           },
       .rows = {Row{"a", t_, "ok"}}},
      {.name = "a is still running at the second",
       .then =
           [](RunRecorder& recorder, std::time_t t) {
             // Only b is admitted. The claim made ahead for a must end as one skipped row, not as
             // a row for the claim and another for the skip.
             recorder.admit({{"b", t}});
             recorder.runFinished({"a", t, RunOutcome::Skipped, "", 0.0});
             recorder.runFinished({"b", t, RunOutcome::Ok, "", 0.0});
           },
       .rows = {Row{"a", t_, "skipped"}, Row{"b", t_, "ok"}}},
      {.name = "a clock step moved the second",
       .then =
           [](RunRecorder& recorder, std::time_t t) {
             recorder.prepare(t + 60, {{"a", t + 60}});
             recorder.admit({{"a", t + 60}});
             recorder.runFinished({"a", t + 60, RunOutcome::Ok, "", 0.0});
           },
       .rows = {Row{"a", t_ + 60, "ok"}}},
      {.name = "a due second other than the prepared one",
       .then =
           [](RunRecorder& recorder, std::time_t t) {
             // Nothing was prepared for t-5, so this claim is made on the spot, and the claims for
             // t are still given back.
             recorder.admit({{"a", t - 5}});
             recorder.runFinished({"a", t - 5, RunOutcome::Ok, "", 0.0});
           },
       .rows = {Row{"a", t_ - 5, "ok"}}},
  };
  for (const AheadCase& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerOptions options;
    options.target = (dir_.path() / (std::string(c.name) + ".db")).string();
    ledger_ = Ledger::open(options, Ledger::Access::ReadWrite);
    {
      RunRecorder recorder(*ledger_, *store_, log_.logger(), runner_.loop());
      recorder.prepare(t_, both_);
      c.then(recorder, t_);
    }
    // Compared after the recorder is gone, since in the first case its destruction is the only
    // thing that releases the claims.
    EXPECT_EQ(rows(), c.rows);
  }
}

TEST_F(AheadTest, AFailedPrepareFallsBackToTheClaimAtTheSecond) {
  using Row = std::tuple<std::string, std::time_t, std::string>;
  RunRecorder recorder(*ledger_, *store_, log_.logger(), runner_.loop());
  {
    WriteLock lock(dir_.path() / "ledger.db");
    ASSERT_TRUE(lock.locked());
    recorder.prepare(t_, both_);
    // Must happen while the lock is held: it makes the prepare meet the lock, where a later
    // attempt could succeed.
    recorder.flush();
  }
  EXPECT_THAT(recorder.admit(both_),
              ElementsAre(Admission::Start, Admission::Start));
  recorder.runFinished({"a", t_, RunOutcome::Ok, "", 0.0});
  recorder.runFinished({"b", t_, RunOutcome::Ok, "", 0.0});
  recorder.flush();
  EXPECT_THAT(rows(), ElementsAre(Row{"a", t_, "ok"}, Row{"b", t_, "ok"}));
}

TEST_F(RecorderTest, ClaimsAheadOfADeadProcessAreLostAtTheNextOpen) {
  const std::time_t t = at("2030-06-01 12:00:00");
  // A SQLite connection must not be carried across a fork, so the parent closes its own first.
  ledger_.reset();  // the child's connection is the only one
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Claimed ahead, then killed before the second came.
    LedgerOptions options;
    options.target = (dir_.path() / "ledger.db").string();
    const auto ledger = Ledger::open(options, Ledger::Access::ReadWrite);
    ledger->claimRuns({{"a", t, t * 1000}});
    // Skips the destructors, so the claim stays in the file with no end, as after a kill.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  // Reopens the same file once the child is gone. Opening is what turns the abandoned claim into a
  // lost run.
  SetUp();
  const std::vector<RunRecord> runs = ledger_->lastRuns("", 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, RunOutcome::Lost);
}

// `caughtUp` and `rows` are two sides of one fact: a row for the second means it was started and
// is not run again.
struct KillCase {
  const char* name;
  bool startedBeforeTheKill;
  bool caughtUp;
  std::size_t rows;
};

// A scheduler holding its ledger answers claims from memory and claims
// nothing ahead: a kill between the prepare of a second and that second
// leaves no row, so the second is caught up; a run that started is a run.
TEST_F(RecorderTest, AKilledSchedulerCatchesUpOnlyTheRunsThatNeverStarted) {
  const std::time_t t = at("2030-06-01 12:00:00");
  const KillCase cases[] = {
      {.name = "killed before the second",
       .startedBeforeTheKill = false,
       .caughtUp = true,
       .rows = 0},
      {.name = "killed during the run",
       .startedBeforeTheKill = true,
       .caughtUp = false,
       .rows = 1},
  };
  ledger_.reset();
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerOptions options;
    options.target = (dir_.path() / (std::string(c.name) + ".db")).string();
    // With the ledger held by one process, a claim needs no row to keep other hosts out, so
    // preparing can stay in memory.
    options.exclusive = true;
    auto noon = [] {
      Job job = makeJob("noon", "0 0 12 * * *");
      job.catchUp = true;
      return job;
    };
    {
      // Seen by an earlier run of the scheduler the day before.
      const auto ledger = Ledger::open(options, Ledger::Access::ReadWrite);
      CronJobs store(dir_.path() / "jobs.json", log_.logger(), {noon()});
      EventLoop loop;
      RunRecorder recorder(*ledger, store, log_.logger(), loop);
      // Makes the ledger know the job before the second in question; a job it had not seen would
      // not be caught up. The scope then closes the exclusive ledger so that the child can open
      // it.
      recorder.jobsLoaded(t - 86400, RunRecorder::Missed::CatchUp);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const auto ledger = Ledger::open(options, Ledger::Access::ReadWrite);
      CronJobs store(dir_.path() / "jobs.json", log_.logger(), {noon()});
      EventLoop loop;
      RunRecorder recorder(*ledger, store, log_.logger(), loop);
      recorder.prepare(t, {{"noon", t}});
      if (c.startedBeforeTheKill) recorder.admit({{"noon", t}});
      // Writes the started run's row before the process ends. In the other case there must be
      // nothing to write.
      recorder.flush();
      _exit(0);  // as a SIGKILL: nothing is destroyed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);

    const auto ledger = Ledger::open(options, Ledger::Access::ReadWrite);
    CronJobs store(dir_.path() / "jobs.json", log_.logger(), {noon()});
    // The next noon, as a scheduler starting just after t would have planned it. Catching up has
    // to move it back by a day to t.
    store.jobs()[0].nextRun = t + 86400;
    EventLoop loop;
    RunRecorder recorder(*ledger, store, log_.logger(), loop);
    recorder.jobsLoaded(t + 30, RunRecorder::Missed::CatchUp);
    EXPECT_EQ(store.jobs()[0].nextRun, c.caughtUp ? t : t + 86400);
    const std::vector<RunRecord> runs = ledger->lastRuns("", 10);
    ASSERT_EQ(runs.size(), c.rows);
    for (const RunRecord& run : runs) {
      // The run that started has no recorded end, so it is reported as lost; in the other case the
      // loop has no rows to check.
      EXPECT_EQ(run.outcome, RunOutcome::Lost);
    }
  }
}
