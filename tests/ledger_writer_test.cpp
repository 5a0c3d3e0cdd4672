// The writer thread of the run ledger: what is queued is written by a
// flush or when the writer goes, in batches, and failed writes are
// reported and written once the ledger works again.
#include "ledger_writer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ledger.h"
#include "test_util.h"

namespace {

using testutil::TempDir;

// 2026-01-01 00:00:00 UTC.
constexpr std::int64_t kBaseSecond = 1767225600;

void execSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class LedgerWriterTest : public testing::Test {
 protected:
  LedgerWriterTest() {
    LedgerOptions options;
    options.target = path_;
    ledger_ = Ledger::open(options, Ledger::Access::ReadWrite);
  }

  // A writer whose batches never end by the clock: only a full batch, a
  // flush or the writer's end write them.
  std::unique_ptr<LedgerWriter> makeWriter() {
    LedgerWriter::Options options;
    options.gather = std::chrono::hours(1);
    options.maxBatch = 64;
    return std::make_unique<LedgerWriter>(
        *ledger_,
        [this](const WriteResult& result) {
          std::lock_guard lock(mutex_);
          results_.push_back(result);
        },
        options);
  }

  std::vector<FinishedRun> claim(std::size_t count, std::int64_t second) {
    std::vector<DueRun> due;
    for (std::size_t i = 0; i < count; ++i) {
      due.push_back({"job" + std::to_string(i), second, second * 1000});
    }
    std::vector<FinishedRun> runs;
    for (const Claim& claim : ledger_->claimRuns(due)) {
      EXPECT_EQ(claim.status, ClaimStatus::Claimed) << claim.message;
      runs.push_back({claim.ticket,
                      {.endMs = second * 1000 + 7,
                       .outcome = RunOutcome::Ok,
                       .durationSeconds = 0.007,
                       .error = ""}});
    }
    return runs;
  }

  std::size_t count(RunOutcome outcome) {
    std::size_t n = 0;
    for (const RunRecord& run : ledger_->lastRuns("", 100000)) {
      if (run.outcome == outcome) ++n;
    }
    return n;
  }

  std::vector<WriteResult> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

  TempDir dir_;
  std::string path_ = (dir_.path() / "ledger.db").string();
  std::unique_ptr<Ledger> ledger_;
  std::mutex mutex_;
  std::vector<WriteResult> results_;
};

TEST_F(LedgerWriterTest, WritesWhatWasQueuedAtAFlushAndTheRestWhenItGoes) {
  const std::vector<FinishedRun> first = claim(150, kBaseSecond);
  const std::vector<FinishedRun> second = claim(150, kBaseSecond + 1);
  auto writer = makeWriter();
  for (const FinishedRun& run : first) writer->finish(run);
  writer->skipped("job0", kBaseSecond + 1, (kBaseSecond + 1) * 1000);
  writer->flush();
  EXPECT_EQ(count(RunOutcome::Ok), 150u);
  EXPECT_EQ(count(RunOutcome::Skipped), 1u);
  EXPECT_EQ(count(RunOutcome::Running), 150u);

  for (const FinishedRun& run : second) writer->finish(run);
  writer.reset();
  EXPECT_EQ(count(RunOutcome::Ok), 300u);
  EXPECT_EQ(count(RunOutcome::Running), 0u);
  // 300 ends in batches of at most 64, and the skip: no end on its own.
  const std::vector<WriteResult> written = results();
  EXPECT_GE(written.size(), 1u + 300 / 64);
  EXPECT_LE(written.size(), 1u + 2 * (150 / 64 + 1));
  for (const WriteResult& result : written) EXPECT_TRUE(result.ok);
}

TEST_F(LedgerWriterTest, ReportsAFailedWriteAndWritesItOnceTheLedgerWorks) {
  const std::vector<FinishedRun> runs = claim(2, kBaseSecond);
  auto writer = makeWriter();
  // As a full disk would: every write fails.
  execSql(path_, "ALTER TABLE runs RENAME TO runs_away");
  writer->finish(runs[0]);
  writer->flush();
  ASSERT_EQ(results().size(), 1u);
  EXPECT_FALSE(results()[0].ok);
  EXPECT_NE(results()[0].message.find("Cannot write to ledger"),
            std::string::npos)
      << results()[0].message;

  execSql(path_, "ALTER TABLE runs_away RENAME TO runs");
  writer->finish(runs[1]);
  writer->flush();
  EXPECT_TRUE(results().back().ok);
  EXPECT_EQ(count(RunOutcome::Ok), 2u) << "the failed end is written too";
}

}  // namespace
