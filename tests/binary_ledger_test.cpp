// The run ledger as the built binary keeps it: what the scheduler, --once
// and --run record, catch-up across restarts, and ledgers that cannot open.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testutil::fileMessages;
using testutil::jobEntry;
using testutil::jobsFile;
using testutil::Process;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::runTickwork;
using testutil::TempDir;

// Drives the built binary through scheduler, --once and --run starts in a temporary folder, then
// checks what its log and its SQLite ledger hold. A test writes scripts and jobs.json, starts one
// or more processes, and reads the results back from the log, through --history --json or straight
// from the database. Log and ledger stay in the folder between the starts of one test, so a later
// start sees what an earlier one left and the order of starts matters. Given a start time,
// libfaketime sets the child's clock, so an outage across noon plays out in seconds. A scheduler
// is stopped and waited for before its rows are counted.
class LedgerProgram : public testing::Test {
 protected:
  // The clock of the child starts at `start` (UTC) and runs at real speed.
  RunOptions startingAt(const std::string& start) const {
    RunOptions options;
    // The relative paths used below (jobs.json, logs/tickwork.log, tickwork.db) resolve against
    // this folder, which keeps tests apart.
    options.cwd = dir_.path();
    options.env = {{"TZ", "UTC"}, {"NO_COLOR", "1"}};
    // An empty start leaves the child on the real clock, for tests that do not care about the
    // date.
    if (!start.empty()) {
      // The dereference relies on SetUp, which skips the test when the library is not found.
      options.env["LD_PRELOAD"] = *testutil::fakeTimeLibrary();
      // The leading "@" makes libfaketime treat the time as a starting point from which the clock
      // runs on. Without it the clock would stand still and no later second would come due.
      options.env["FAKETIME"] = "@" + start;
      // A sanitizer build would otherwise refuse the preloaded library.
      options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    }
    return options;
  }

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests that use the real clock are
    // skipped as well.
    if (!testutil::fakeTimeLibrary()) GTEST_SKIP() << "libfaketime is missing";
  }

  std::vector<std::string> logMessages() const {
    // Before the first start there is no log yet. An empty list lets callers take a baseline count
    // of 0 then.
    if (!std::filesystem::exists(dir_.path() / "logs/tickwork.log")) return {};
    return fileMessages(dir_.readFile("logs/tickwork.log"));
  }

  // Log messages that start with `prefix`.
  std::size_t logCount(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& line : logMessages()) {
      // Matching only the start lets callers leave out what varies at the end, such as the
      // duration after "finished in ".
      if (line.starts_with(prefix)) ++n;
    }
    return n;
  }

  // Every recorded run of `job`, newest first, as --history --json has it.
  json history(const std::string& job) const {
    // The rows come from a separate run of the binary, so this also works after the scheduler has
    // ended. At most 100 rows are asked for, so a test that counts rows must stay below that.
    const RunResult result = runTickwork(
        {"--history", job, "--json", "--count", "100"}, startingAt(""));
    // ASSERT cannot be used in a function that returns a value. A failed call is noted here, and
    // output that is not JSON then makes parse throw, which ends the test.
    EXPECT_EQ(result.status, 0) << result.err;
    return json::parse(result.out)["runs"];
  }

  // Starts the scheduler at `start`, waits until the job "tick" has
  // finished once (the pass that catches up comes before it), and stops it.
  void runSchedulerUntilTick(const std::string& start) const {
    // The log keeps growing over several starts, so the wait is for one more line than there was
    // before this start, not for the first one.
    const std::size_t ticks = logCount("INFO Job 'tick' finished in ");
    Process process({}, startingAt(start));
    // A failed ASSERT leaves this helper only; the calling test goes on with its next line.
    ASSERT_TRUE(testutil::pollUntil(
        [&] { return logCount("INFO Job 'tick' finished in ") > ticks; }, 20s))
        << dir_.readFile("logs/tickwork.log");
    // SIGINT asks for an orderly stop, and status 0 shows that it was one. Waiting for the exit
    // also means that the log and the ledger no longer change when the test reads them.
    process.sendSignal(SIGINT);
    ASSERT_EQ(process.wait(20s), 0);
  }

  TempDir dir_;
};

// Used as a prefix for logCount. The time in it is the due time that was missed, not the time of
// the restart, and it reads 12:00:00 because the child runs with TZ=UTC.
constexpr const char* kMissed =
    "WARN Job 'noon' missed its run at 2030-06-01 12:00:00; running it now";

TEST_F(LedgerProgram, ASchedulerStoppedAcrossADueTimeCatchesUpOnce) {
  dir_.writeFile("tick.lua", "");
  dir_.writeFile("noon.lua", "cron.log('noon at ' .. os.date('!%T'))");
  dir_.writeFile("jobs.json",
                 jobsFile({jobEntry({.name = "tick"}),
                           jobEntry({.name = "noon",
                                     .cron = "0 0 12 * * *",
                                     .extra = R"(, "catchUp": true)"}),
                           // The same job without catch-up stays quiet.
                           jobEntry({.name = "plain",
                                     .cron = "0 0 12 * * *",
                                     .script = "noon.lua"})}));

  // This start is needed to put the jobs in the ledger: a job the ledger has not seen has no
  // missed run to catch up.
  runSchedulerUntilTick("2030-06-01 11:59:00");  // the ledger sees the jobs
  EXPECT_EQ(logCount(kMissed), 0u);
  runSchedulerUntilTick("2030-06-01 12:00:30");  // noon passed while down
  EXPECT_EQ(logCount(kMissed), 1u);
  ASSERT_TRUE(testutil::pollUntil(
      [&] { return logCount("INFO Job 'noon' finished in ") == 1; }, 10s));
  // The counts are totals over the three starts, so an unchanged 1 after this one means that the
  // caught-up noon run was not caught up again.
  runSchedulerUntilTick("2030-06-01 12:01:00");  // nothing missed since
  EXPECT_EQ(logCount(kMissed), 1u);

  const json noon = history("noon");
  ASSERT_EQ(noon.size(), 1u) << noon;
  // The row carries the second the run was due, although it really started after 12:00:30.
  EXPECT_EQ(noon[0]["dueSecond"], 1906545600) << "12:00:00, the missed time";
  EXPECT_EQ(noon[0]["outcome"], "ok");
  EXPECT_TRUE(history("plain").empty());
}

// A deadline: caught up while it is near enough, skipped with a line after.
TEST_F(LedgerProgram, ACatchUpDeadlineRunsWhatIsNearAndSkipsWhatIsNot) {
  dir_.writeFile("tick.lua", "");
  dir_.writeFile("noon.lua", "cron.log('ran')");
  // Both jobs miss the same noon and differ only in the deadline. At 12:00:30 the run is 30 s
  // late: within the 60 s of "near", but 30 - 20 = 10 s past the limit of "far".
  dir_.writeFile("jobs.json",
                 jobsFile({jobEntry({.name = "tick"}),
                           jobEntry({.name = "near",
                                     .cron = "0 0 12 * * *",
                                     .script = "noon.lua",
                                     .extra = R"(, "catchUp": 60)"}),
                           jobEntry({.name = "far",
                                     .cron = "0 0 12 * * *",
                                     .script = "noon.lua",
                                     .extra = R"(, "catchUp": 20)"})}));
  runSchedulerUntilTick("2030-06-01 11:59:00");  // the ledger sees the jobs
  runSchedulerUntilTick("2030-06-01 12:00:30");  // 30 s after noon
  ASSERT_TRUE(testutil::pollUntil(
      [&] { return logCount("INFO Job 'near' finished in ") == 1; }, 10s));
  EXPECT_EQ(logCount("WARN Job 'near' missed its run at 2030-06-01 12:00:00; "
                     "running it now"),
            1u);
  EXPECT_EQ(logCount("WARN Job 'far' missed its run at 2030-06-01 12:00:00; "
                     "too late to catch up (10 s past the deadline)"),
            1u);
  // The skipped run must leave neither a finished line nor a row in the history.
  EXPECT_EQ(logCount("INFO Job 'far' finished in "), 0u);
  EXPECT_EQ(history("near").size(), 1u);
  EXPECT_TRUE(history("far").empty());
}

// --run tries a failed run again, each attempt a row of the ledger.
TEST_F(LedgerProgram, RunMakesItsAttemptsAndRecordsEach) {
  // The counter is a Lua global, so the script succeeds on its third attempt only if globals
  // survive from one attempt to the next within a process.
  dir_.writeFile("flaky.lua",
                 "tries = (tries or 0) + 1\n"
                 "if tries < 3 then error('try ' .. tries) end\n");
  // Three retries make up to four attempts in all. The waits are 2 s and then 2 * 2 = 4 s; the
  // third attempt succeeds, so no further wait follows.
  dir_.writeFile(
      "jobs.json",
      jobsFile({jobEntry(
          {.name = "flaky",
           .extra = R"(, "retry": {"count": 3, "delay": 2, "backoff": 2})"})}));
  const RunResult result = runTickwork({"--run", "flaky"}, startingAt(""));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(logCount("WARN Job 'flaky' failed: flaky.lua:2: try 1; attempt 1 "
                     "of 4, next in 2 s"),
            1u);
  EXPECT_EQ(logCount("WARN Job 'flaky' failed: flaky.lua:2: try 2; attempt 2 "
                     "of 4, next in 4 s"),
            1u);
  EXPECT_EQ(logCount("INFO Job 'flaky' finished in "), 1u);
  const json runs = history("flaky");  // newest first
  ASSERT_EQ(runs.size(), 3u) << runs;
  // Rows come newest first, so index 0 is attempt 3, the one that succeeded, and index 2 is
  // attempt 1.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i]["attempt"], 3 - i);
    EXPECT_EQ(runs[i]["manual"], true);
    EXPECT_EQ(runs[i]["outcome"], i == 0 ? "ok" : "failed");
  }
  EXPECT_EQ(runs[2]["error"], "flaky.lua:2: try 1");
  // Each wait starts when the attempt before it ends.
  const auto waitMs = [&](std::size_t later) {
    // The next higher index is the attempt before. waitMs(1) is thus the gap between attempts 1
    // and 2, and waitMs(0) the gap between attempts 2 and 3.
    return runs[later]["startMs"].get<std::int64_t>() -
           runs[later + 1]["endMs"].get<std::int64_t>();
  };
  // The measured waits go into the test report, so that a slow machine can be told from a wrong
  // delay.
  RecordProperty("first_wait_ms", std::to_string(waitMs(1)));
  RecordProperty("second_wait_ms", std::to_string(waitMs(0)));
  // A wait may not be shorter than configured; above that, up to a second is allowed for starting
  // the attempt.
  EXPECT_GE(waitMs(1), 2000);
  EXPECT_LT(waitMs(1), 3000);
  EXPECT_GE(waitMs(0), 4000);
  EXPECT_LT(waitMs(0), 5000);
}

// The scheduler's attempts are rows of the due second their first one was
// claimed for.
TEST_F(LedgerProgram, TheSchedulersAttemptsAreRecordedUnderTheirDueSecond) {
  dir_.writeFile("fails.lua", "error('down')");
  // The job is due every three seconds and retries after 0.2 s, which leaves room for both
  // attempts before the next due second.
  dir_.writeFile("jobs.json",
                 jobsFile({jobEntry(
                     {.name = "flaky",
                      .cron = "*/3 * * * * *",
                      .script = "fails.lua",
                      .extra = R"(, "retry": {"count": 1, "delay": 0.2})"})}));
  {
    Process process({}, startingAt(""));
    // The last attempt failing is logged as ERROR, so this line means that both attempts of one
    // due second are over.
    ASSERT_TRUE(testutil::pollUntil(
        [&] {
          return logCount(
                     "ERROR Job 'flaky' failed: fails.lua:1: down; "
                     "attempt 2 of 2") >= 1;
        },
        20s))
        << dir_.readFile("logs/tickwork.log");
    process.sendSignal(SIGINT);
    ASSERT_EQ(process.wait(20s), 0);
  }
  const json runs = history("flaky");  // newest first
  std::size_t seconds = 0;
  for (const json& run : runs) {
    // The check starts from second attempts, because the stop may come between a first attempt and
    // its retry and leave the first one alone.
    if (run["attempt"] != 2) continue;
    ++seconds;
    EXPECT_EQ(run["manual"], false);
    EXPECT_EQ(run["outcome"], "failed");
    // Rows of other due seconds may lie between the two attempts, so the partner is looked up by
    // its due second and not by its position.
    const auto first = std::find_if(runs.begin(), runs.end(), [&](auto& r) {
      return r["attempt"] == 1 && r["dueSecond"] == run["dueSecond"];
    });
    EXPECT_NE(first, runs.end()) << runs;
  }
  // Without this the loop would pass on a history that holds no second attempt at all.
  EXPECT_GE(seconds, 1u) << runs;
}

// The hook runs on failure in --run and in --once, and is recorded too.
TEST_F(LedgerProgram, RunAndOnceStartTheHookOfAFailedRun) {
  dir_.writeFile("fails.lua", "error('disk full')");
  dir_.writeFile("notify.lua",
                 "local f = cron.failure\n"
                 "cron.log('hook', f.job, f.outcome, f.error, f.attempts)\n");
  // The hook is an ordinary job of the same file. It is disabled, so it has no runs of its own
  // schedule, yet it still starts as a hook.
  dir_.writeFile("jobs.json",
                 jobsFile({jobEntry({.name = "backup",
                                     .cron = "0 * * * * *",
                                     .script = "fails.lua",
                                     .extra = R"(, "onFailure": "notify")"}),
                           jobEntry({.name = "notify", .enabled = false})}));
  // cron.log joins its arguments with tabs. The final 1 is the number of attempts, as the job has
  // no retry.
  const std::string hookLine =
      "INFO [notify] hook\tbackup\tfailed\tfails.lua:1: disk full\t1";
  const RunResult run = runTickwork({"--run", "backup"}, startingAt(""));
  // The hook succeeds, but the exit status remains that of the failed job.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(logCount(hookLine), 1u);
  // The first --once notes the job; the second finds its minute missed.
  runTickwork({"--once"}, startingAt("2030-06-01 12:00:10"));
  const RunResult once =
      runTickwork({"--once"}, startingAt("2030-06-01 12:01:10"));
  EXPECT_EQ(once.status, 1) << once.err;
  EXPECT_EQ(logCount(hookLine), 2u);
  const json hooks = history("notify");
  // One row is from --run and one from the second --once. The first --once ran nothing, so it adds
  // no hook run.
  ASSERT_EQ(hooks.size(), 2u) << hooks;
  // Index 0 is the hook started by --once. Hook runs are marked manual even when a schedule set
  // off the job that failed.
  EXPECT_EQ(hooks[0]["manual"], true);
  EXPECT_EQ(hooks[0]["outcome"], "ok");
}

TEST_F(LedgerProgram, OnceRunsWhatCameDueSinceTheLastOnce) {
  dir_.writeFile("minutely.lua", "");
  dir_.writeFile("hourly.lua", "");
  dir_.writeFile(
      "jobs.json",
      jobsFile({jobEntry({.name = "minutely", .cron = "0 * * * * *"}),
                jobEntry({.name = "hourly", .cron = "0 0 * * * *"})}));
  struct OnceCase {
    const char* start;
    const char* summary;
  };
  const OnceCase cases[] = {
      // Jobs the ledger has not seen are recorded as seen, not run.
      {"2030-06-01 12:00:10", "INFO No jobs are due right now"},
      {"2030-06-01 12:01:10", "INFO Executed 1 job(s): 1 succeeded, 0 failed"},
      {"2030-06-01 12:01:20", "INFO No jobs are due right now"},
      // Three minutes and an hour went by: one run each.
      {"2030-06-01 13:00:05", "INFO Executed 2 job(s): 2 succeeded, 0 failed"},
  };
  // The cases depend on each other: each start compares its clock with what the earlier ones left
  // in the ledger, so they must stay in order of time.
  for (const OnceCase& c : cases) {
    SCOPED_TRACE(c.start);
    const RunResult result = runTickwork({"--once"}, startingAt(c.start));
    EXPECT_EQ(result.status, 0) << result.err;
    // The summary is expected to be the last line of the log, so nothing may be logged after it.
    EXPECT_EQ(logMessages().back(), c.summary);
  }
  const json minutely = history("minutely");
  ASSERT_EQ(minutely.size(), 2u) << minutely;
  // From 12:02 to 13:00 the job came due 59 times, yet it gets a single run, recorded under the
  // latest of those times.
  EXPECT_EQ(minutely[0]["dueSecond"], 1906549200) << "13:00:00";
  EXPECT_EQ(minutely[1]["dueSecond"], 1906545660) << "12:01:00";
  EXPECT_EQ(history("hourly").size(), 1u);
}

TEST_F(LedgerProgram, RecordingModesRefuseALedgerThatCannotOpen) {
  dir_.writeFile("tick.lua", "");
  dir_.writeFile("jobs.json", jobsFile({jobEntry({.name = "tick"})}));
  // The file exists but has no SQLite header, so it stands for a ledger that is there and
  // unreadable. The other target has no folder to lie in.
  dir_.writeFile("garbage.db", std::string(4096, 'x'));
  // The empty list is the scheduler, the mode without an argument.
  const std::vector<std::vector<std::string>> modes = {
      {"--once"}, {"--run", "tick"}, {}};
  for (const auto& mode : modes) {
    for (const char* target : {"garbage.db", "missing/dir/x.db"}) {
      std::vector<std::string> args = mode;
      args.insert(args.end(), {"--ledger", target});
      SCOPED_TRACE(testing::PrintToString(args));
      const RunResult result = runTickwork(args, startingAt(""));
      EXPECT_EQ(result.status, 1);
      EXPECT_THAT(result.err,
                  HasSubstr("Cannot open ledger '" + std::string(target)));
      // The refusal must come before any job starts; otherwise a run would happen that no ledger
      // knows of.
      EXPECT_THAT(result.out, Not(HasSubstr("Job 'tick'")));
    }
  }
  // A refused start must not create the missing folders on its way.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));

  const RunResult off =
      runTickwork({"--run", "tick", "--no-ledger"}, startingAt(""));
  EXPECT_EQ(off.status, 0) << off.err;
  // The starts above named their own ledger, so a tickwork.db here could only come from the
  // --no-ledger run.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tickwork.db"));
}

TEST_F(LedgerProgram, EveryRunOfTheSchedulerAndOfRunIsRecorded) {
  dir_.writeFile("tick.lua", "");
  // Lua sees an escaped newline, so the error message has two lines. The ledger is expected to
  // keep the first one.
  dir_.writeFile("bad.lua", "error('bad\\nsecond line')");
  dir_.writeFile("jobs.json",
                 jobsFile({jobEntry({.name = "tick"}),
                           jobEntry({.name = "bad", .cron = "0 0 0 1 1 *"})}));
  // Two starts show that rows add up across restarts in one ledger.
  runSchedulerUntilTick("");
  runSchedulerUntilTick("");
  EXPECT_EQ(runTickwork({"--run", "bad"}, startingAt("")).status, 1);

  const json ticks = history("tick");
  // Both sides are totals over the two starts, so a run lost or written twice when a scheduler
  // stops would show here.
  EXPECT_EQ(ticks.size(), logCount("INFO Job 'tick' finished in "));
  for (const json& run : ticks) {
    EXPECT_EQ(run["outcome"], "ok");
    EXPECT_FALSE(run["manual"].get<bool>());
    EXPECT_FALSE(run["endMs"].is_null());
  }
  const json bad = history("bad");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0]["outcome"], "failed");
  EXPECT_TRUE(bad[0]["manual"].get<bool>());
  EXPECT_THAT(bad[0]["error"].get<std::string>(), HasSubstr("bad"));
  EXPECT_THAT(bad[0]["error"].get<std::string>(),
              Not(HasSubstr("second line")));

  // --list --json shows the last run of each job.
  const RunResult list = runTickwork({"--list", "--json"}, startingAt(""));
  const json document = json::parse(list.out);
  EXPECT_EQ(document["ledger"]["target"], "tickwork.db");
  // The jobs are listed in the order of jobs.json: tick first, then bad.
  EXPECT_EQ(document["jobs"][0]["lastRun"]["outcome"], "ok");
  EXPECT_EQ(document["jobs"][1]["lastRun"]["outcome"], "failed");
}

// The first value of `sql` on the SQLite file `path`, as text.
std::string sqliteValue(const std::filesystem::path& path,
                        const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value = "(cannot open)";
  // Opening read-only keeps the check from creating an empty database where the program left none.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    value = "(cannot prepare)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) ==
        SQLITE_OK) {
      // The text belongs to the statement and is gone once it is finalized, so it is copied into
      // the string before that.
      value =
          sqlite3_step(statement) == SQLITE_ROW
              ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
              : "(no row)";
    }
    // Finalizing comes before closing, since SQLite does not close a connection that still has
    // statements. After a failed prepare the pointer is null, which SQLite accepts.
    sqlite3_finalize(statement);
  }
  // SQLite wants the handle closed after a failed open too.
  sqlite3_close(db);
  return value;
}

// The small version of scripts/ledger_crash.sh.
TEST_F(LedgerProgram, AKilledSchedulerLeavesASoundLedgerWithEveryRun) {
  dir_.writeFile("tick.lua", "");
  std::vector<std::string> entries;
  // Twenty jobs due together make each pass long enough for a kill to land inside it.
  for (int i = 0; i < 20; ++i) {
    entries.push_back(
        jobEntry({.name = "tick" + std::to_string(i), .script = "tick.lua"}));
  }
  dir_.writeFile("jobs.json", jobsFile(entries));
  // A fresh seed moves the moment of the kill from one test run to the next.
  std::mt19937 random(std::random_device{}());
  for (int kill = 0; kill < 2; ++kill) {
    SCOPED_TRACE(kill);
    const std::size_t before = logCount("DEBUG Starting job ");
    Process process({}, startingAt(""));
    ASSERT_TRUE(testutil::pollUntil(
        [&] { return logCount("DEBUG Starting job ") > before; }, 20s));
    // Somewhere in the next second: in a pass, between passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, 1000)(random)));
    // SIGKILL cannot be caught, so the program has no chance to write out what it still holds.
    process.sendSignal(SIGKILL);
    process.wait(20s);
    const std::filesystem::path db = dir_.path() / "tickwork.db";
    EXPECT_EQ(sqliteValue(db, "PRAGMA integrity_check"), "ok");
    // Rows marked skipped never started and have no line to match. A null outcome counts, as it
    // belongs to a run that began but has no recorded end.
    const std::size_t rows = std::stoul(sqliteValue(
        db,
        "SELECT count(*) FROM runs WHERE outcome IS NULL OR outcome <> "
        "'skipped'"));
    // Records are written behind the runs, a few milliseconds later: a
    // kill may take those of the pass it cut into, never more.
    EXPECT_GE(rows + entries.size(), logCount("DEBUG Starting job "))
        << "every run the log started is in the ledger, but the last pass's";
  }
}

// Due seconds of the runs in `runs` (--history --json), oldest first.
std::vector<std::int64_t> dueSeconds(const json& runs) {
  std::vector<std::int64_t> seconds;
  for (const json& run : runs) seconds.push_back(run["dueSecond"]);
  std::sort(seconds.begin(), seconds.end());
  return seconds;
}

TEST_F(LedgerProgram, OneSchedulerPerLedgerWhileRunStillRecords) {
  dir_.writeFile("tick.lua", "");
  dir_.writeFile("jobs.json", jobsFile({jobEntry({.name = "tick"})}));
  {
    Process scheduler({}, startingAt(""));
    // The others may start only after this line. Before it the scheduler might not hold the ledger
    // yet, and one of them could take it instead.
    ASSERT_TRUE(testutil::pollUntil(
        [&] { return logCount("INFO Scheduler running") == 1; }, 20s));
    const std::string refused =
        "ERROR Ledger tickwork.db is in use by "
        "tickwork (pid " +
        std::to_string(scheduler.pid()) + ")";
    // The scheduler and --once need the ledger to themselves; --run, tried below, may write to it
    // beside a running scheduler.
    const std::vector<std::vector<std::string>> modes = {{}, {"--once"}};
    for (const auto& mode : modes) {
      SCOPED_TRACE(testing::PrintToString(mode));
      const RunResult result = runTickwork(mode, startingAt(""));
      EXPECT_EQ(result.status, 1);
      EXPECT_THAT(result.err, HasSubstr(refused));
      EXPECT_THAT(result.out, Not(HasSubstr("Job 'tick'")));
    }
    const RunResult manual = runTickwork({"--run", "tick"}, startingAt(""));
    EXPECT_EQ(manual.status, 0) << manual.err;
    scheduler.sendSignal(SIGINT);
    ASSERT_EQ(scheduler.wait(20s), 0);
  }
  std::size_t manualRuns = 0;
  for (const json& run : history("tick"))
    manualRuns += run["manual"].get<bool>() ? 1u : 0u;
  // The scheduler's own runs are in the same history, so the manual mark is what singles out the
  // row of --run.
  EXPECT_EQ(manualRuns, 1u);
  EXPECT_EQ(runTickwork({"--once"}, startingAt("")).status, 0)
      << "the lock went with its holder";
}

// Another program holds the file's write lock across several due seconds:
// the runs go on, their records wait, and once the lock is gone the ledger
// holds each run once under its own second.
TEST_F(LedgerProgram, AFileAnotherProgramHoldsDelaysRecordsNotRuns) {
  dir_.writeFile("tick.lua", "");
  dir_.writeFile("jobs.json", jobsFile({jobEntry({.name = "tick"})}));
  const std::string finished = "INFO Job 'tick' finished in ";
  Process scheduler({}, startingAt(""));
  ASSERT_TRUE(
      testutil::pollUntil([&] { return logCount(finished) >= 1; }, 20s));
  {
    // The lock lasts to the end of this block, so the scheduler's writes are blocked just for the
    // wait inside it.
    testutil::SqliteLockHolder other(dir_.path() / "tickwork.db");
    ASSERT_TRUE(other.locked());
    const std::size_t before = logCount(finished);
    // Four more finished runs, with the job due each second, carry the wait across several due
    // seconds.
    ASSERT_TRUE(testutil::pollUntil(
        [&] { return logCount(finished) >= before + 4; }, 20s))
        << "runs go on while the file is held";
  }
  // The stop has to wait for this line: it shows that the scheduler has noticed the released lock
  // and is writing again.
  ASSERT_TRUE(testutil::pollUntil(
      [&] { return logCount("INFO Ledger writes work again after ") == 1; },
      20s));
  scheduler.sendSignal(SIGINT);
  ASSERT_EQ(scheduler.wait(20s), 0);
  // One error stands for the whole outage, however many writes failed during it.
  EXPECT_EQ(logCount("ERROR Cannot write to ledger 'tickwork.db': database "
                     "is locked; "),
            1u);
  const std::vector<std::int64_t> seconds = dueSeconds(history("tick"));
  ASSERT_EQ(seconds.size(), logCount(finished));
  for (std::size_t i = 1; i < seconds.size(); ++i) {
    // A run recorded twice would give a step of 0 and a lost one a step of 2.
    EXPECT_EQ(seconds[i], seconds[i - 1] + 1) << "every second, once";
  }
}

TEST_F(LedgerProgram, ALedgerFolderDeletedWhileRunningIsMadeAgain) {
  dir_.writeFile("tick.lua", "");
  dir_.writeFile("jobs.json", jobsFile({jobEntry({.name = "tick"})}));
  // The folder must be there first, since a ledger in a missing folder is refused at the start.
  // Making it again applies to a ledger that was already open.
  std::filesystem::create_directories(dir_.path() / "db");
  const std::filesystem::path db = dir_.path() / "db/ledger.db";
  const std::string finished = "INFO Job 'tick' finished in ";
  Process scheduler({"--ledger", "db/ledger.db"}, startingAt(""));
  ASSERT_TRUE(testutil::pollUntil(
      [&] { return logCount(finished) >= 1 && std::filesystem::exists(db); },
      20s));
  std::filesystem::remove_all(dir_.path() / "db");
  ASSERT_TRUE(testutil::pollUntil(
      [&] {
        return logCount(
                   "WARN Ledger db/ledger.db was moved or deleted; "
                   "making it again") == 1;
      },
      20s));
  // The baseline is taken after the ledger was made again, so the two runs waited for belong to
  // the new file.
  const std::size_t before = logCount(finished);
  ASSERT_TRUE(testutil::pollUntil(
      [&] { return logCount(finished) >= before + 2; }, 20s));
  scheduler.sendSignal(SIGINT);
  ASSERT_EQ(scheduler.wait(20s), 0);
  EXPECT_GE(std::stoi(sqliteValue(db, "SELECT count(*) FROM runs")), 2);
  // The new file starts out empty, so the job itself has to be entered again, not just its runs.
  EXPECT_EQ(sqliteValue(db, "SELECT name FROM jobs"), "tick");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "db/ledger.db.lock"));
}

}  // namespace
