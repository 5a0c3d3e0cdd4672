// The ledger on SQLite: opening and refusing files, whose runs are lost,
// failed writes that recover, and a crash at any moment. What every back
// end promises is in ledger_contract_test.cpp.
#include "ledger.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sqlite_ledger.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// 2026-01-01 00:00:00 UTC: stamps after this process started, as real runs
// have them.
constexpr std::int64_t kBaseSecond = 1767225600;

// Runs `sql` on its own connection and returns the first column of the
// first row as text ("" when there is none).
std::string sqliteValue(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) ==
        SQLITE_OK) {
      const int code = sqlite3_step(statement);
      if (code == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        value =
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      } else if (code != SQLITE_ROW && code != SQLITE_DONE) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      }
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

RunEnd endedAt(std::int64_t endMs) {
  RunEnd end;
  end.endMs = endMs;
  return end;
}

class SqliteLedger : public testing::Test {
 protected:
  LedgerOptions options(std::size_t keep = 1000) const {
    LedgerOptions options;
    options.target = path_.string();
    options.keep = keep;
    return options;
  }
  std::unique_ptr<Ledger> open(
      Ledger::Access access = Ledger::Access::ReadWrite) const {
    return Ledger::open(options(), access);
  }
  // A child process claims a run of "crashy" and dies without finishing.
  static void claimInADyingChild(const LedgerOptions& options) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const auto ledger = Ledger::open(options, Ledger::Access::ReadWrite);
      const std::int64_t now = systemMillis();
      ledger->claimRun("crashy", now / 1000, now);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
  }

  TempDir dir_;
  fs::path path_ = dir_.path() / "ledger.db";
};

TEST_F(SqliteLedger, RefusesWhatItCannotUseWithAClearMessage) {
  dir_.writeFile("text.db", std::string(4096, 'x'));
  dir_.writeFile("file", "not a folder");
  // A newer tickwork's ledger, and another program's database.
  sqliteValue(dir_.path() / "newer.db", "PRAGMA application_id = 1953063787");
  sqliteValue(dir_.path() / "newer.db",
              "PRAGMA user_version = " +
                  std::to_string(sqliteledger::kSchemaVersion + 1));
  sqliteValue(dir_.path() / "other.db", "CREATE TABLE notes (body TEXT)");
  const std::string base = dir_.path().string() + "/";
  struct Case {
    const char* name;
    Ledger::Access access;
    std::string message;
  };
  const Case cases[] = {
      {.name = "missing.db",
       .access = Ledger::Access::ReadOnly,
       .message = "no such file"},
      {.name = "text.db",
       .access = Ledger::Access::ReadWrite,
       .message = "file is not a database"},
      {.name = "text.db",
       .access = Ledger::Access::ReadOnly,
       .message = "file is not a database"},
      {.name = "newer.db",
       .access = Ledger::Access::ReadWrite,
       .message = "its schema version " +
                  std::to_string(sqliteledger::kSchemaVersion + 1) +
                  " is newer than this tickwork understands (" +
                  std::to_string(sqliteledger::kSchemaVersion) + ")"},
      {.name = "other.db",
       .access = Ledger::Access::ReadWrite,
       .message = "it is not a tickwork ledger"},
      {.name = "file/ledger.db",
       .access = Ledger::Access::ReadWrite,
       .message = "unable to open database file (Not a directory)"},
      {.name = "",
       .access = Ledger::Access::ReadWrite,
       .message = "it is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerOptions options;
    options.target = base + c.name;
    testutil::expectThrowMessage<std::runtime_error>(
        [&] { Ledger::open(options, c.access); },
        "Cannot open ledger '" + options.target + "': " + c.message);
  }
  // Root may write any file, so only others can see this one refused.
  if (geteuid() != 0) {
    const std::string locked = base + "locked.db";
    LedgerOptions options;
    options.target = locked;
    Ledger::open(options, Ledger::Access::ReadWrite);
    fs::permissions(locked, fs::perms::owner_read);
    testutil::expectThrowMessage<std::runtime_error>(
        [&] { Ledger::open(options, Ledger::Access::ReadWrite); },
        "Cannot open ledger '" + locked + "': it is read-only");
  }
  // Refused files are left as they were.
  EXPECT_FALSE(fs::exists(base + "missing.db"));
  EXPECT_EQ(sqliteValue(base + "other.db", "PRAGMA user_version"), "0");
  EXPECT_EQ(testutil::readFile(base + "text.db"), std::string(4096, 'x'));
}

TEST_F(SqliteLedger, CreatesAVersionedSchemaInWalModeAndReadsItBack) {
  open();
  EXPECT_EQ(sqliteValue(path_, "PRAGMA user_version"),
            std::to_string(sqliteledger::kSchemaVersion));
  EXPECT_EQ(sqliteValue(path_, "PRAGMA application_id"), "1953063787");
  EXPECT_EQ(sqliteValue(path_, "PRAGMA journal_mode"), "wal");
  // Opening again migrates nothing and loses nothing.
  open()->claimRun("a", kBaseSecond, kBaseSecond * 1000);
  open();
  EXPECT_EQ(open(Ledger::Access::ReadOnly)->lastRuns("", 10).size(), 1u);

  // An empty file (version 0, no tables) is taken over.
  dir_.writeFile("empty.db", "");
  LedgerOptions empty;
  empty.target = (dir_.path() / "empty.db").string();
  Ledger::open(empty, Ledger::Access::ReadWrite);
  EXPECT_EQ(sqliteValue(empty.target, "PRAGMA user_version"),
            std::to_string(sqliteledger::kSchemaVersion));
}

// A ledger of the schema before the runs' keys (version 2), written by
// that tickwork: a scheduler killed while a run was going, then a --run.
// Opened by this one, it keeps every run with every field, finds them by
// job, and goes on with ids after them.
TEST_F(SqliteLedger, MigratesALedgerOfTheLastSchemaKeepingItsHistory) {
  fs::copy_file(testutil::sourceDir() / "tests" / "data" / "ledger-schema-2.db",
                path_);
  ASSERT_EQ(sqliteValue(path_, "PRAGMA user_version"), "2");
  const auto rows = [&](const std::string& where) {
    return sqliteValue(
        path_,
        "SELECT group_concat(line, char(10)) FROM (SELECT id || '|' || job || "
        "'|' || due || '|' || manual || '|' || host || '|' || pid || '|' || "
        "start_ms || '|' || coalesce(end_ms, '') || '|' || outcome || '|' || "
        "CASE WHEN duration IS NULL THEN '' ELSE printf('%.6f', duration) END "
        "|| '|' || error || '|' || "
        "attempt AS line FROM runs " +
            where + " ORDER BY id DESC)");
  };
  const auto text = [](const std::vector<RunRecord>& runs) {
    std::string all;
    for (const RunRecord& run : runs) {
      char duration[32] = "";
      if (run.durationSeconds) {
        std::snprintf(duration, sizeof duration, "%.6f", *run.durationSeconds);
      }
      if (!all.empty()) all += '\n';
      all += std::to_string(run.id) + '|' + run.job + '|' +
             std::to_string(run.dueSecond) + '|' + (run.manual ? "1" : "0") +
             '|' + run.host + '|' + std::to_string(run.pid) + '|' +
             std::to_string(run.startMs) + '|' +
             (run.endMs ? std::to_string(*run.endMs) : "") + '|' +
             std::string(runOutcomeName(run.outcome)) + '|' + duration + '|' +
             run.error + '|' + std::to_string(run.attempt);
    }
    return all;
  };
  const std::string before = rows("");
  const std::string tickBefore = rows("WHERE job = 'tick'");
  const std::string lastTickDue = sqliteValue(
      path_, "SELECT max(due) FROM runs WHERE job = 'tick' AND manual = 0");
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n') + 1, 24);

  const auto ledger = open();
  EXPECT_EQ(sqliteValue(path_, "PRAGMA user_version"),
            std::to_string(sqliteledger::kSchemaVersion));
  EXPECT_EQ(text(ledger->lastRuns("", 100)), before);
  EXPECT_EQ(text(ledger->lastRuns("tick", 100)), tickBefore);
  for (const char* job : {"flaky", "slow"}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(text(ledger->lastRuns(job, 100)),
              rows(std::string("WHERE job = '") + job + "'"));
  }
  EXPECT_EQ(std::to_string(*ledger->jobState("tick")->lastDueSecond),
            lastTickDue);
  EXPECT_TRUE(ledger->jobState("slow")->seen);

  // New runs come after the old ones, and --history finds both.
  const std::int64_t next = std::stoll(lastTickDue) + 1;
  const Claim claim = ledger->claimRun("tick", next, next * 1000);
  ASSERT_EQ(claim.status, ClaimStatus::Claimed) << claim.message;
  ASSERT_TRUE(ledger->finishRun(claim.ticket, endedAt(next * 1000 + 5)).ok);
  const auto reader = open(Ledger::Access::ReadOnly);
  const std::vector<RunRecord> tick = reader->lastRuns("tick", 100);
  ASSERT_FALSE(tick.empty());
  EXPECT_EQ(tick.front().dueSecond, next);
  EXPECT_GT(tick.front().id, std::stoll(sqliteValue(
                                 path_, "SELECT max(id) FROM runs WHERE id < " +
                                            std::to_string(tick.front().id))));
  EXPECT_EQ(text({tick.begin() + 1, tick.end()}), tickBefore);
  EXPECT_EQ(*reader->jobState("tick")->lastDueSecond, next);

  // Keyed as a scheduler's open keys them, the runs read the same.
  sqliteledger::OpenFlags keyAll;
  keyAll.indexAtOpen = true;
  sqliteledger::open(options(), Ledger::Access::ReadWrite, keyAll);
  EXPECT_EQ(sqliteValue(path_, "SELECT id FROM run_keys_end"),
            std::to_string(tick.front().id));
  EXPECT_EQ(text(reader->lastRuns("tick", 100)), text(tick));
  EXPECT_EQ(*reader->jobState("tick")->lastDueSecond, next);
}

TEST_F(SqliteLedger, ReadOnlyNeverCreatesOrMigrates) {
  dir_.writeFile("empty.db", "");
  LedgerOptions empty;
  empty.target = (dir_.path() / "empty.db").string();
  testutil::expectThrowMessage<std::runtime_error>(
      [&] { Ledger::open(empty, Ledger::Access::ReadOnly); },
      "Cannot open ledger '" + empty.target +
          "': nothing has been recorded in it yet");
  EXPECT_EQ(fs::file_size(empty.target), 0u);
  EXPECT_THROW(open(Ledger::Access::ReadOnly), std::runtime_error);
  EXPECT_FALSE(fs::exists(path_));
}

// One host: an edited definition is stored without a complaint (a fleet
// tells a host when another defines the job differently).
// A batch of ends writes its whole runs many to a statement, and an end
// of a run whose start was written in between keeps its place.
TEST_F(SqliteLedger, ABatchOfEndsWritesEveryRunInItsOrder) {
  const auto ledger = open();
  const Claim started =
      ledger->claimRun("long", kBaseSecond, kBaseSecond * 1000);
  ASSERT_EQ(started.status, ClaimStatus::Claimed);
  std::vector<FinishedRun> ends;
  for (int i = 0; i < 75; ++i) {
    RunTicket ticket{.job = "job" + std::to_string(i),
                     .dueSecond = kBaseSecond + i,
                     .startMs = (kBaseSecond + i) * 1000,
                     .granted = true};
    if (i == 40)
      ends.push_back({started.ticket, endedAt(kBaseSecond * 1000 + 40)});
    ends.push_back(
        {ticket,
         {.endMs = (kBaseSecond + i) * 1000 + 3,
          .outcome = i % 2 ? RunOutcome::Failed : RunOutcome::Ok,
          .durationSeconds = 0.003,
          .error = i % 2 ? "boom " + std::to_string(i) + "\nmore" : ""}});
  }
  ASSERT_TRUE(ledger->finishRuns(ends).ok);
  const std::vector<RunRecord> runs = ledger->lastRuns("", 100);
  ASSERT_EQ(runs.size(), 76u);
  for (int i = 0; i < 75; ++i) {
    SCOPED_TRACE(i);
    const RunRecord& run = runs[static_cast<std::size_t>(74 - i)];
    EXPECT_EQ(run.job, "job" + std::to_string(i));
    EXPECT_EQ(run.dueSecond, kBaseSecond + i);
    EXPECT_EQ(run.endMs, (kBaseSecond + i) * 1000 + 3);
    EXPECT_EQ(run.outcome, i % 2 ? RunOutcome::Failed : RunOutcome::Ok);
    EXPECT_EQ(run.error, i % 2 ? "boom " + std::to_string(i) : "");
    EXPECT_EQ(ledger->lastRuns(run.job, 5).size(), 1u);
  }
  EXPECT_EQ(runs[75].id, started.ticket.id);
  EXPECT_EQ(runs[75].outcome, RunOutcome::Ok);
  EXPECT_EQ(runs[75].endMs, kBaseSecond * 1000 + 40);
}

// The tail is keyed by maintain() a slice of the jobs at a time; before,
// between and after the slices every job's runs read the same, none twice.
TEST_F(SqliteLedger, RunsReadTheSameWhileTheirKeysAreMadeSliceBySlice) {
  sqliteledger::OpenFlags flags;
  flags.keyAfterRows = 50;
  const auto ledger = sqliteledger::open(withProcessIdentity(options()),
                                         Ledger::Access::ReadWrite, flags);
  std::vector<JobDefinition> jobs;
  for (int i = 0; i < 40; ++i) {
    jobs.push_back({"job" + std::to_string(i), "* * * * * *", "x.lua", 0.0});
  }
  ledger->noteJobs(jobs, kBaseSecond * 1000);
  for (std::int64_t second = kBaseSecond; second < kBaseSecond + 3; ++second) {
    std::vector<DueRun> due;
    for (const JobDefinition& job : jobs) {
      due.push_back({job.name, second, second * 1000});
    }
    std::vector<FinishedRun> ends;
    for (const Claim& claim : ledger->claimRuns(due)) {
      ends.push_back({claim.ticket, endedAt(second * 1000 + 1)});
    }
    ASSERT_TRUE(ledger->finishRuns(ends).ok);
  }
  const auto reader = open(Ledger::Access::ReadOnly);
  const auto check = [&] {
    for (const JobDefinition& job : jobs) {
      const std::vector<RunRecord> runs = reader->lastRuns(job.name, 10);
      ASSERT_EQ(runs.size(), 3u) << job.name;
      EXPECT_EQ(runs[0].dueSecond, kBaseSecond + 2);
      EXPECT_EQ(runs[2].dueSecond, kBaseSecond);
      EXPECT_EQ(reader->jobState(job.name)->lastDueSecond, kBaseSecond + 2);
    }
    // --list's read of every job at once finds what a read by job finds.
    std::vector<std::string_view> names{"never-ran"};
    for (const JobDefinition& job : jobs) names.push_back(job.name);
    const std::vector<std::optional<RunRecord>> newest =
        reader->newestRuns(names);
    ASSERT_EQ(newest.size(), names.size());
    EXPECT_FALSE(newest[0]);
    for (std::size_t i = 1; i < names.size(); ++i) {
      ASSERT_TRUE(newest[i]) << names[i];
      EXPECT_EQ(newest[i]->id, reader->lastRuns(names[i], 1).at(0).id);
    }
  };
  const std::string newest = sqliteValue(path_, "SELECT max(id) FROM runs");
  int calls = 0;
  while (sqliteValue(path_, "SELECT id FROM run_keys_end") != newest &&
         calls < 100) {
    check();
    ASSERT_TRUE(ledger->maintain().ok);
    ++calls;
  }
  EXPECT_GT(calls, 2);  // in slices, not at once
  check();
  EXPECT_EQ(sqliteValue(path_, "SELECT count(*) FROM run_keys"), "120");
  ASSERT_TRUE(ledger->prune(2).ok);
  EXPECT_EQ(reader->lastRuns("job7", 10).size(), 2u);
}

TEST_F(SqliteLedger, StoresAnEditedDefinitionWithoutComplaint) {
  const auto ledger = open();
  JobDefinition job{"nightly", "0 0 2 * * *", "nightly.lua", 0.0};
  ASSERT_TRUE(ledger->noteJob(job, kBaseSecond * 1000).result.ok);
  job.cron = "0 0 3 * * *";
  const JobNote again = ledger->noteJob(job, kBaseSecond * 1000);
  EXPECT_TRUE(again.before.seen);
  EXPECT_FALSE(again.before.otherDefinition);
}

TEST_F(SqliteLedger, ARunWhoseProcessIsGoneIsLost) {
  ASSERT_NO_FATAL_FAILURE(claimInADyingChild(options()));

  // A run of this very process, started by this ledger, is running; one
  // stamped with our pid but long before we started is an earlier
  // process's.
  const auto ledger = open();
  const std::int64_t now = systemMillis();
  const Claim mine = ledger->claimRun("mine", now / 1000, now);
  ledger->claimRun("stale", kBaseSecond - 86400 * 365,
                   (kBaseSecond - 86400 * 365) * 1000);
  auto outcomes = [](Ledger& reader) {
    std::map<std::string, RunOutcome> byJob;
    for (const RunRecord& run : reader.lastRuns("", 10)) {
      byJob[run.job] = run.outcome;
    }
    return byJob;
  };
  const std::map<std::string, RunOutcome> expected{
      {"crashy", RunOutcome::Lost},
      {"mine", RunOutcome::Running},
      {"stale", RunOutcome::Running}};
  EXPECT_EQ(outcomes(*ledger), expected);
  // Another reader cannot tell this ledger's runs from an earlier
  // process's by the pid alone, so it goes by the process's start.
  auto reader = open(Ledger::Access::ReadOnly);
  EXPECT_EQ(outcomes(*reader)["crashy"], RunOutcome::Lost);
  EXPECT_EQ(outcomes(*reader)["mine"], RunOutcome::Running);
  EXPECT_EQ(outcomes(*reader)["stale"], RunOutcome::Lost);

  // A writer that opens later marks the dead run lost for good.
  EXPECT_EQ(sqliteValue(path_, "SELECT outcome FROM runs WHERE job = 'crashy'"),
            "lost");
  ledger->finishRun(mine.ticket, endedAt(now + 5));
  EXPECT_EQ(outcomes(*reader)["mine"], RunOutcome::Ok);
}

TEST_F(SqliteLedger, AFailedWriteIsReportedKeptAndWrittenWhenItCan) {
  const auto ledger = open();
  const Claim before = ledger->claimRun("job", kBaseSecond, kBaseSecond * 1000);
  ASSERT_EQ(before.status, ClaimStatus::Claimed) << before.message;
  // Pull the table from under the ledger, as a full or failing disk would
  // make every write fail.
  sqliteValue(path_, "ALTER TABLE runs RENAME TO runs_away");
  const Claim during =
      ledger->claimRun("job", kBaseSecond + 1, (kBaseSecond + 1) * 1000);
  EXPECT_EQ(during.status, ClaimStatus::Unrecorded);
  EXPECT_TRUE(during.shouldRun());
  EXPECT_NE(
      during.message.find("Cannot write to ledger '" + path_.string() + "': "),
      std::string::npos)
      << during.message;
  EXPECT_FALSE(ledger->finishRun(before.ticket, endedAt(1)).ok);
  EXPECT_FALSE(
      ledger
          ->finishRun(during.ticket, {.endMs = (kBaseSecond + 1) * 1000 + 300,
                                      .outcome = RunOutcome::Failed,
                                      .durationSeconds = 0.3,
                                      .error = "bad"})
          .ok);
  EXPECT_FALSE(ledger->heartbeat().ok);

  sqliteValue(path_, "ALTER TABLE runs_away RENAME TO runs");
  EXPECT_TRUE(ledger->heartbeat().ok);
  const std::vector<RunRecord> runs = ledger->lastRuns("job", 10);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].dueSecond, kBaseSecond + 1);
  EXPECT_EQ(runs[0].outcome, RunOutcome::Failed);
  EXPECT_EQ(runs[0].error, "bad");
  EXPECT_EQ(runs[0].startMs, (kBaseSecond + 1) * 1000);
  EXPECT_EQ(runs[1].outcome, RunOutcome::Ok);
  EXPECT_EQ(ledger->jobState("job")->lastDueSecond, kBaseSecond + 1);
}

// The WAL is copied into the database by maintain(), not by the commits
// the runs wait for, and starts over once copied: written round after
// round, the file stays about the size of one round (its pages grow a
// little with the table).
TEST_F(SqliteLedger, MaintainKeepsTheWalToOneRoundOfWrites) {
  const auto ledger = open();
  const fs::path wal = path_.string() + "-wal";
  std::uintmax_t firstRound = 0;
  std::int64_t second = kBaseSecond;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // One commit per claim and per end: far more pages than a checkpoint
    // waits for.
    for (int i = 0; i < 600; ++i, ++second) {
      const Claim claim = ledger->claimRun("job", second, second * 1000);
      ASSERT_TRUE(ledger->finishRun(claim.ticket, endedAt(second * 1000)).ok);
    }
    ASSERT_TRUE(ledger->maintain().ok);
    if (round == 0) firstRound = fs::file_size(wal);
    EXPECT_LE(fs::file_size(wal), firstRound * 3 / 2);
  }
  EXPECT_EQ(sqliteValue(path_, "PRAGMA integrity_check"), "ok");
}

// A process that comes and goes (--run) leaves a small WAL for the next
// one instead of syncing it into the file, and copies it in once it grew.
TEST_F(SqliteLedger, ACloseLeavesASmallWalAndCopiesALargeOne) {
  const fs::path wal = path_.string() + "-wal";
  std::int64_t second = kBaseSecond;
  const auto recordOne = [&] {
    const auto ledger = open();
    const Claim claim = ledger->claimRun("job", second, second * 1000);
    ASSERT_TRUE(ledger->finishRun(claim.ticket, endedAt(second * 1000)).ok);
    ++second;
  };
  recordOne();
  EXPECT_TRUE(fs::exists(wal));
  {
    const auto reader = open(Ledger::Access::ReadOnly);
    EXPECT_EQ(reader->lastRuns("", 10).size(), 1u);
  }
  int runs = 1;
  while (fs::exists(wal) && runs < 500) {
    recordOne();
    ++runs;
  }
  EXPECT_FALSE(fs::exists(wal)) << "never copied after " << runs << " runs";
  EXPECT_GT(runs, 10);
  EXPECT_EQ(sqliteValue(path_, "SELECT count(*) FROM runs"),
            std::to_string(runs));
  EXPECT_EQ(sqliteValue(path_, "PRAGMA integrity_check"), "ok");
}

// A process that records a run and ends (--run) does no upkeep at open,
// which would read every run in the file each time: the runs whose ids are
// multiples of kUpkeepEvery mark the lost runs and prune instead.
TEST_F(SqliteLedger, AShortLivedWriterLeavesItsUpkeepToEveryFewRuns) {
  LedgerOptions shortLived = options(5);
  shortLived.shortLived = true;
  ASSERT_NO_FATAL_FAILURE(claimInADyingChild(shortLived));

  const auto rows = [&] {
    return std::int64_t{std::stoll(
        sqliteValue(path_, "SELECT count(*) FROM runs WHERE job = 'job'"))};
  };
  const std::int64_t runs = 2 * sqliteledger::kUpkeepEvery + 10;
  std::int64_t most = 0;
  for (std::int64_t i = 0; i < runs; ++i) {
    SCOPED_TRACE(testing::Message() << "run " << i);
    {
      const auto ledger = Ledger::open(shortLived, Ledger::Access::ReadWrite);
      const std::int64_t startMs = systemMillis();
      const Claim claim = ledger->recordManualRun("job", startMs);
      ASSERT_EQ(claim.status, ClaimStatus::Claimed) << claim.message;
      ASSERT_TRUE(ledger->finishRun(claim.ticket, endedAt(startMs + 1)).ok);
      // Readers tell the lost run by themselves all along.
      EXPECT_EQ(ledger->lastRuns("crashy", 1).at(0).outcome, RunOutcome::Lost);
    }
    most = std::max(most, rows());
    // The crashed run has id 1, the first run of "job" 2: none of those
    // before the first turn of the upkeep has done it.
    if (i + 2 < sqliteledger::kUpkeepEvery) {
      ASSERT_EQ(sqliteValue(path_,
                            "SELECT coalesce(outcome, 'none') FROM runs "
                            "WHERE job = 'crashy'"),
                "none");
    }
  }
  EXPECT_EQ(sqliteValue(path_, "SELECT outcome FROM runs WHERE job = 'crashy'"),
            "lost");
  EXPECT_LE(most, 5 + sqliteledger::kUpkeepEvery);
  EXPECT_LT(rows(), runs);
  EXPECT_GE(rows(), 5);
  EXPECT_EQ(sqliteValue(path_, "PRAGMA integrity_check"), "ok");
}

// A writer killed at random moments, again and again, on the same file:
// every time the file passes its integrity check and holds every run the
// writer had finished.
TEST_F(SqliteLedger, SurvivesSigkillAtAnyMoment) {
  std::mt19937 random(20261222);
  std::set<std::int64_t> finished;
  for (int round = 0; round < 12; ++round) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      const auto ledger =
          Ledger::open(options(1000000), Ledger::Access::ReadWrite);
      for (std::int64_t i = 0;; ++i) {
        const std::int64_t now = systemMillis();
        const Claim claim =
            ledger->claimRun("job" + std::to_string(i % 3), now / 1000, now);
        if (!ledger->finishRun(claim.ticket, endedAt(now + 1)).ok ||
            claim.ticket.id == 0) {
          _exit(3);
        }
        if (write(pipeFds[1], &claim.ticket.id, sizeof claim.ticket.id) !=
            sizeof claim.ticket.id) {
          _exit(4);
        }
      }
    }
    close(pipeFds[1]);
    // Kill after a random number of finished runs, wherever the writer is.
    const int runs = std::uniform_int_distribution<int>(1, 300)(random);
    std::vector<std::int64_t> ids;
    std::int64_t id = 0;
    while (static_cast<int>(ids.size()) < runs &&
           read(pipeFds[0], &id, sizeof id) == sizeof id) {
      ids.push_back(id);
    }
    kill(child, SIGKILL);
    while (read(pipeFds[0], &id, sizeof id) == sizeof id) ids.push_back(id);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << status;

    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(sqliteValue(path_, "PRAGMA integrity_check"), "ok");
    finished.insert(ids.begin(), ids.end());
    const auto ledger = open(Ledger::Access::ReadOnly);
    std::set<std::int64_t> present;
    for (const RunRecord& run : ledger->lastRuns("", 100000)) {
      if (run.outcome == RunOutcome::Ok) present.insert(run.id);
    }
    for (const std::int64_t done : finished) {
      EXPECT_TRUE(present.contains(done)) << "run " << done;
    }
  }
}

}  // namespace
