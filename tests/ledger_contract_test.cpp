// What every ledger back end promises the scheduler, stated once and run
// against SQLite and against a real PostgreSQL server: a claim is one row
// from start to end, history newest first, the jobs' catch-up state, the
// last N runs kept per job, and a run whose owner is gone shown as lost.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conninfo.h"
#include "ledger.h"
#include "pg_server.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Held: SQLite held by one scheduler, written behind by a thread of its
// own; its reads wait for what was handed to it before.
enum class Backend { Sqlite, Postgres, Held };

std::string backendName(const testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::Sqlite:
      return "Sqlite";
    case Backend::Postgres:
      return "Postgres";
    case Backend::Held:
      break;
  }
  return "Held";
}

RunEnd endedAt(std::int64_t endMs) {
  RunEnd end;
  end.endMs = endMs;
  return end;
}

class LedgerContract : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() != Backend::Postgres) {
      target_ = (dir_.path() / "ledger.db").string();
      return;
    }
    std::string why;
    pgtest::PgServer* server = pgtest::PgServer::shared(why);
    if (server == nullptr) GTEST_SKIP() << why;
    target_ = server->createDatabase();
  }

  LedgerOptions options(std::size_t keep = 1000) const {
    LedgerOptions options;
    options.target = target_;
    options.keep = keep;
    // Heartbeats are not what these promises are about; a thread of its
    // own would only make the timing of the lost-run case vary.
    options.heartbeatThread = false;
    options.exclusive = GetParam() == Backend::Held;
    return options;
  }

  std::unique_ptr<Ledger> open(
      Ledger::Access access = Ledger::Access::ReadWrite) const {
    return Ledger::open(options(), access);
  }

  testutil::TempDir dir_;
  std::string target_;
  // Stamps of now: on both back ends a run is judged live by its owner,
  // which started moments ago.
  const std::int64_t base_ = systemMillis() / 1000;
};

TEST_P(LedgerContract, RecordsEachRunFromClaimToFinishNewestFirst) {
  const auto ledger = open();
  EXPECT_EQ(ledger->shared(), GetParam() == Backend::Postgres);
  EXPECT_EQ(ledger->displayName(), conninfo::describe(target_));
  struct Case {
    const char* job;
    RunOutcome outcome;
    const char* error;
    const char* kept;
  };
  const Case cases[] = {
      {"backup", RunOutcome::Ok, "", ""},
      {"backup", RunOutcome::Failed, "boom\nstack traceback:\n  x", "boom"},
      {"report", RunOutcome::TimedOut, "timed out after 5 s  \r\n",
       "timed out after 5 s"},
      {"report", RunOutcome::CutShort, "", ""},
  };
  std::int64_t second = base_;
  for (const Case& c : cases) {
    const Claim claim = ledger->claimRun(c.job, second, second * 1000 + 7);
    ASSERT_EQ(claim.status, ClaimStatus::Claimed) << claim.message;
    EXPECT_TRUE(claim.shouldRun());
    EXPECT_GT(claim.ticket.id, 0);
    EXPECT_TRUE(ledger
                    ->finishRun(claim.ticket, {.endMs = second * 1000 + 257,
                                               .outcome = c.outcome,
                                               .durationSeconds = 0.25,
                                               .error = c.error})
                    .ok);
    ++second;
  }
  EXPECT_TRUE(ledger->recordSkipped("backup", second, second * 1000).ok);
  const Claim manual = ledger->recordManualRun("backup", second * 1000 + 500);
  ASSERT_EQ(manual.status, ClaimStatus::Claimed);
  EXPECT_TRUE(manual.ticket.manual);

  // Another process reads what the ledger has written: a held one writes
  // behind its runs, and flush() waits for that.
  ledger->flush();
  const std::vector<RunRecord> all =
      open(Ledger::Access::ReadOnly)->lastRuns("", 100);
  ASSERT_EQ(all.size(), 6u);
  // Newest first: the manual run (still going), the skip, then the table
  // backwards.
  EXPECT_TRUE(all[0].manual);
  EXPECT_EQ(all[0].dueSecond, second);
  EXPECT_EQ(all[0].outcome, RunOutcome::Running);
  EXPECT_EQ(all[1].outcome, RunOutcome::Skipped);
  EXPECT_FALSE(all[1].durationSeconds);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[std::size(cases) - 1 - i];
    const RunRecord& run = all[i + 2];
    SCOPED_TRACE(run.id);
    EXPECT_EQ(run.job, c.job);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.error, c.kept);
    EXPECT_EQ(run.startMs, run.dueSecond * 1000 + 7);
    EXPECT_EQ(run.endMs, run.dueSecond * 1000 + 257);
    EXPECT_EQ(run.durationSeconds, 0.25);
    EXPECT_EQ(run.pid, getpid());
    EXPECT_FALSE(run.host.empty());
  }
  const std::vector<RunRecord> two = ledger->lastRuns("report", 1);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].outcome, RunOutcome::CutShort);
  EXPECT_TRUE(ledger->lastRuns("nobody", 5).empty());
}

// A claim is one row: the claims of a pass get one each, their ends update
// those rows (once, however often an end is sent), and a ticket no claim
// granted never leaves a row behind.
TEST_P(LedgerContract, AClaimIsOneRowFromStartToEnd) {
  const auto ledger = open();
  const std::int64_t ms = base_ * 1000;
  const std::vector<Claim> pass = ledger->claimRuns(
      {{"j1", base_, ms}, {"j2", base_, ms}, {"j3", base_, ms}});
  ASSERT_EQ(pass.size(), 3u);
  std::vector<FinishedRun> ends;
  for (std::size_t i = 0; i < pass.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pass[i].status, ClaimStatus::Claimed) << pass[i].message;
    std::string job = "j";  // appended: g++ 12's -Wrestrict misreads "j" + s
    job += std::to_string(i + 1);
    EXPECT_EQ(pass[i].ticket.job, job);
    EXPECT_TRUE(pass[i].ticket.granted);
    ends.push_back({pass[i].ticket, endedAt(ms + 5)});
  }
  EXPECT_NE(pass[0].ticket.id, pass[1].ticket.id);
  EXPECT_NE(pass[1].ticket.id, pass[2].ticket.id);
  ASSERT_TRUE(ledger->finishRuns(ends).ok);
  ASSERT_TRUE(ledger->finishRun(pass[0].ticket, endedAt(ms + 9)).ok);

  RunTicket refused{.job = "ghost", .dueSecond = base_, .startMs = ms};
  EXPECT_TRUE(ledger->finishRun(refused, endedAt(ms + 5)).ok);

  // Another process reads what the ledger has written: a held one writes
  // behind its runs, and flush() waits for that.
  ledger->flush();
  const std::vector<RunRecord> all =
      open(Ledger::Access::ReadOnly)->lastRuns("", 100);
  ASSERT_EQ(all.size(), 3u);
  for (const RunRecord& run : all) {
    SCOPED_TRACE(run.job);
    EXPECT_EQ(run.outcome, RunOutcome::Ok);
    EXPECT_EQ(run.dueSecond, base_);
  }
}

TEST_P(LedgerContract, KnowsWhichJobsItHasSeenAndTheirLatestDueSecond) {
  const auto ledger = open();
  const JobDefinition job{"nightly", "0 0 2 * * *", "nightly.lua", 0.0};
  EXPECT_FALSE(ledger->jobState("nightly")->seen);
  const JobNote first = ledger->noteJob(job, base_ * 1000);
  ASSERT_TRUE(first.result.ok);
  EXPECT_FALSE(first.before.seen);
  EXPECT_TRUE(ledger->jobState("nightly")->seen);
  EXPECT_FALSE(ledger->jobState("nightly")->lastDueSecond);

  const Claim claim =
      ledger->claimRun("nightly", base_ + 60, (base_ + 60) * 1000);
  ledger->finishRun(claim.ticket, endedAt((base_ + 60) * 1000 + 1));
  ledger->recordSkipped("nightly", base_ + 120, (base_ + 120) * 1000);
  // An older due second, as after a clock step back, moves nothing back.
  const Claim older =
      ledger->claimRun("nightly", base_ + 30, (base_ + 121) * 1000);
  ledger->finishRun(older.ticket, endedAt((base_ + 121) * 1000 + 1));
  // A manual run is no due time.
  ledger->recordManualRun("nightly", (base_ + 999) * 1000);
  EXPECT_EQ(ledger->jobState("nightly")->lastDueSecond, base_ + 120);

  const JobNote again = ledger->noteJob(job, base_ * 1000);
  EXPECT_TRUE(again.before.seen);
  EXPECT_EQ(again.before.lastDueSecond, base_ + 120);
  EXPECT_FALSE(again.before.otherDefinition);
  // A claim alone also makes a job seen.
  ledger->claimRun("other", base_, base_ * 1000);
  EXPECT_TRUE(ledger->jobState("other")->seen);
  ledger->flush();
  EXPECT_TRUE(open(Ledger::Access::ReadOnly)->jobState("other")->seen);
}

// A load notes its jobs together: each note says what the ledger knew of
// that job before the load, and every job is stored.
TEST_P(LedgerContract, NotesTheJobsOfALoadTogether) {
  const auto ledger = open();
  ledger->noteJob({"old", "0 0 2 * * *", "old.lua", 0.0}, base_ * 1000);
  ledger->claimRun("old", base_ + 60, base_ * 1000);

  const std::vector<JobDefinition> load{
      {"new", "* * * * * *", "new.lua", 0.0},
      {"old", "0 0 2 * * *", "old.lua", 0.0},
      {"other", "0 * * * * *", "other.lua", 5.0}};
  const std::vector<JobNote> notes =
      ledger->noteJobs(load, (base_ + 100) * 1000);
  ASSERT_EQ(notes.size(), load.size());
  for (const JobNote& note : notes) EXPECT_TRUE(note.result.ok);
  EXPECT_FALSE(notes[0].before.seen);
  EXPECT_TRUE(notes[1].before.seen);
  EXPECT_EQ(notes[1].before.lastDueSecond, base_ + 60);
  EXPECT_FALSE(notes[2].before.seen);

  ledger->flush();
  const auto reader = open(Ledger::Access::ReadOnly);
  for (const JobDefinition& job : load) {
    SCOPED_TRACE(job.name);
    EXPECT_TRUE(reader->jobState(job.name)->seen);
  }
  EXPECT_EQ(reader->jobState("new")->firstSeenMs, (base_ + 100) * 1000);
}

// The newest `keep` finished runs of each job stay, pruned as the claims
// go; a run still going is never pruned. (On a fleet the job's later
// seconds are skips, its first run still going: the count is the same. A
// fleet also keeps the rows inside its claim window, which guard their
// seconds; `keep` here is larger than the window.)
TEST_P(LedgerContract, KeepsTheLastRunsOfEachJob) {
  const auto ledger = Ledger::open(options(10), Ledger::Access::ReadWrite);
  const Claim longRun = ledger->claimRun("busy", base_, base_ * 1000);
  ASSERT_TRUE(longRun.shouldRun()) << longRun.message;
  for (std::int64_t i = 1; i <= 200; ++i) {
    for (const char* job : {"busy", "quiet"}) {
      if (std::string(job) == "quiet" && i % 10 != 0) continue;
      const Claim claim = ledger->claimRun(job, base_ + i, (base_ + i) * 1000);
      ledger->finishRun(claim.ticket, endedAt((base_ + i) * 1000 + 1));
    }
  }
  // Pruned as it goes: never much more than the limit. SQLite prunes its
  // newest rows as it goes only once they are keyed (within a minute).
  if (GetParam() == Backend::Postgres) {
    EXPECT_LE(ledger->lastRuns("busy", 1000).size(), 10u + 64u + 1u);
  }
  ASSERT_TRUE(ledger->prune(10).ok);
  const std::vector<RunRecord> busy = ledger->lastRuns("busy", 100);
  // The ten newest, and the run still going.
  ASSERT_EQ(busy.size(), 11u);
  EXPECT_EQ(busy[0].dueSecond, base_ + 200);
  EXPECT_EQ(busy[9].dueSecond, base_ + 191);
  EXPECT_EQ(busy[10].id, longRun.ticket.id);
  EXPECT_EQ(busy[10].outcome, RunOutcome::Running);
  EXPECT_EQ(ledger->lastRuns("quiet", 100).size(), 10u);
}

// A process that claims and dies without a word: its run is shown lost,
// and the job's next second is granted to the next scheduler.
TEST_P(LedgerContract, ARunWhoseOwnerIsGoneIsLost) {
  if (GetParam() == Backend::Held) {
    GTEST_SKIP() << "held: a process killed leaves no row for what it had "
                    "not written yet (held_ledger_test)";
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No destructors: the process just stops, as under SIGKILL.
    const auto dying = Ledger::open(options(), Ledger::Access::ReadWrite);
    const Claim claim = dying->claimRun("crashy", base_, base_ * 1000);
    _exit(claim.status == ClaimStatus::Claimed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);

  // PostgreSQL learns of the death when it reads the closed socket, a
  // matter of milliseconds: waited for by the ledger's own answer.
  const auto reader = open(Ledger::Access::ReadOnly);
  const auto outcome = [&] {
    const std::vector<RunRecord> runs = reader->lastRuns("crashy", 1);
    return runs.empty() ? RunOutcome::Running : runs.front().outcome;
  };
  EXPECT_TRUE(
      testutil::pollUntil([&] { return outcome() == RunOutcome::Lost; }, 30s));

  const auto next = open();
  const Claim claim = next->claimRun("crashy", base_ + 1, (base_ + 1) * 1000);
  EXPECT_EQ(claim.status, ClaimStatus::Claimed) << claim.message;
  const std::vector<RunRecord> runs = next->lastRuns("crashy", 10);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].outcome, RunOutcome::Running);
  EXPECT_EQ(runs[1].outcome, RunOutcome::Lost);
  EXPECT_EQ(runs[1].pid, child);
}

INSTANTIATE_TEST_SUITE_P(Backends, LedgerContract,
                         testing::Values(Backend::Sqlite, Backend::Postgres,
                                         Backend::Held),
                         backendName);

}  // namespace
