// The SQLite ledger as a scheduler holds it: one holder per file, records
// that wait for a file another program holds, and a file made again after
// it was deleted.
#include "held_ledger.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testutil::TempDir;

constexpr std::int64_t kBaseSecond = 1767225600;  // 2026-01-01 00:00:00 UTC

RunEnd okAt(std::int64_t endMs) {
  return {.endMs = endMs,
          .outcome = RunOutcome::Ok,
          .durationSeconds = 0.001,
          .error = ""};
}

class HeldLedgerTest : public testing::Test {
 protected:
  LedgerOptions options(bool exclusive) const {
    LedgerOptions options;
    options.target = path_.string();
    options.exclusive = exclusive;
    options.warn = [this](const std::string& text) {
      std::lock_guard lock(warningsMutex_);
      warnings_.push_back(text);
    };
    return options;
  }
  std::unique_ptr<Ledger> hold() {
    return Ledger::open(options(true), Ledger::Access::ReadWrite);
  }
  // Claims and ends the runs of `jobs` due at `second`.
  static void runSecond(Ledger& ledger, const std::vector<std::string>& jobs,
                        std::int64_t second) {
    std::vector<DueRun> due;
    for (const std::string& job : jobs)
      due.push_back({job, second, second * 1000});
    std::vector<FinishedRun> ends;
    for (const Claim& claim : ledger.claimRuns(due)) {
      ASSERT_TRUE(claim.shouldRun()) << claim.message;
      ends.push_back({claim.ticket, okAt(second * 1000 + 2)});
    }
    ledger.finishRuns(ends);
  }
  // (job, due second) -> rows, and the outcomes seen.
  std::map<std::pair<std::string, std::int64_t>, int> rowsBySecond(
      Ledger& ledger, std::map<RunOutcome, int>* outcomes = nullptr) {
    std::map<std::pair<std::string, std::int64_t>, int> rows;
    for (const RunRecord& run : ledger.lastRuns("", 1000)) {
      ++rows[{run.job, run.dueSecond}];
      if (outcomes != nullptr) ++(*outcomes)[run.outcome];
    }
    return rows;
  }
  std::vector<std::string> warnings() const {
    std::lock_guard lock(warningsMutex_);
    return warnings_;
  }

  TempDir dir_;
  fs::path path_ = dir_.path() / "ledger.db";
  mutable std::mutex warningsMutex_;
  mutable std::vector<std::string> warnings_;
};

TEST_F(HeldLedgerTest, OneHolderPerFileWhileOthersStillRecordAndRead) {
  {
    const auto held = hold();
    EXPECT_TRUE(held->writesBehind());
    testutil::expectThrowMessage<std::runtime_error>(
        [&] { hold(); }, "Ledger " + path_.string() +
                             " is in use by tickwork (pid " +
                             std::to_string(getpid()) + ")");
    // --run records beside the holder, --history reads.
    const auto manual = Ledger::open(options(false), Ledger::Access::ReadWrite);
    const Claim claim = manual->recordManualRun("by-hand", systemMillis());
    ASSERT_EQ(claim.status, ClaimStatus::Claimed) << claim.message;
    ASSERT_TRUE(manual->finishRun(claim.ticket, okAt(systemMillis())).ok);
    runSecond(*held, {"a"}, kBaseSecond);
    held->flush();
    const auto reader = Ledger::open(options(false), Ledger::Access::ReadOnly);
    EXPECT_EQ(reader->lastRuns("", 10).size(), 2u);
  }
  // Gone with its holder, however it went: the kernel lets the lock go.
  EXPECT_NO_THROW(hold());
}

TEST_F(HeldLedgerTest, RecordsWaitForAFileAnotherProgramHoldsAndLoseNothing) {
  const auto held = hold();
  runSecond(*held, {"a", "b"}, kBaseSecond);
  held->flush();
  Claim going;
  {
    testutil::SqliteLockHolder other(path_);
    ASSERT_TRUE(other.locked());
    for (std::int64_t s = 1; s <= 10; ++s) {
      runSecond(*held, {"a", "b"}, kBaseSecond + s);
    }
    going = held->claimRun("long", kBaseSecond + 10, (kBaseSecond + 10) * 1000);
    EXPECT_TRUE(going.shouldRun());
    held->flush();  // a round that waited for the lock and failed
    const WriteResult status = held->heartbeat();
    EXPECT_FALSE(status.ok);
    EXPECT_THAT(status.message,
                HasSubstr("Cannot write to ledger '" + path_.string() +
                          "': database is locked; "));
    EXPECT_THAT(status.message, HasSubstr(" record(s) waiting"));
  }
  ASSERT_TRUE(testutil::pollUntil([&] { return held->heartbeat().ok; }, 20s));
  std::map<RunOutcome, int> outcomes;
  const auto rows = rowsBySecond(*held, &outcomes);
  // Every run once, under its own second; the one still going shows so.
  EXPECT_EQ(rows.size(), 2u * 11 + 1);
  for (const auto& [run, count] : rows) {
    SCOPED_TRACE(testing::Message() << run.first << " " << run.second);
    EXPECT_EQ(count, 1);
  }
  EXPECT_EQ(outcomes[RunOutcome::Ok], 22);
  EXPECT_EQ(outcomes[RunOutcome::Running], 1);
  ASSERT_TRUE(held->finishRun(going.ticket, okAt(systemMillis())).ok);
  EXPECT_EQ(rowsBySecond(*held).size(), 2u * 11 + 1) << "ended in its row";
}

TEST_F(HeldLedgerTest, StartsWaitingForTheirEndsAreWrittenARoundLaterInOrder) {
  const auto held = hold();
  const auto reader = Ledger::open(options(false), Ledger::Access::ReadOnly);
  std::vector<DueRun> due;
  for (const char* job : {"a", "b", "c"}) {
    due.push_back({job, kBaseSecond, kBaseSecond * 1000});
  }
  const std::vector<Claim> claims = held->claimRuns(due);
  ASSERT_EQ(claims.size(), 3u);
  ASSERT_TRUE(held->finishRun(claims[0].ticket, okAt(kBaseSecond * 1000)).ok);
  // No flush: the runs still going reach the file by themselves.
  ASSERT_TRUE(testutil::pollUntil(
      [&] { return reader->lastRuns("", 10).size() == 3; }, 10s));
  for (const Claim& claim : {claims[1], claims[2]}) {
    ASSERT_TRUE(held->finishRun(claim.ticket, okAt(kBaseSecond * 1000 + 5)).ok);
  }
  held->flush();
  std::vector<std::string> order;
  for (const RunRecord& run : reader->lastRuns("", 10)) {
    EXPECT_EQ(run.outcome, RunOutcome::Ok) << run.job;
    order.push_back(run.job);
  }
  EXPECT_THAT(order, testing::ElementsAre("c", "b", "a"));
}

TEST_F(HeldLedgerTest, BeyondItsBoundAWaitDropsEndsCountsAndSaysSo) {
  heldledger::Timing timing;
  timing.maxWaiting = 6;
  // Rounds only when flushed, so that what waits together is known.
  timing.gather = timing.checkEvery = std::chrono::hours(1);
  const auto ledger = heldledger::open(options(true), timing);
  runSecond(*ledger, {"a"}, kBaseSecond);
  ledger->flush();
  {
    testutil::SqliteLockHolder other(path_);
    ASSERT_TRUE(other.locked());
    // A round takes the queue and fails, and what it took waits on. The
    // second after it waits as its start and its end (which finds its
    // start taken), the rest as one record each until the six places are
    // full. The starts after that are not kept (their ends would write
    // them whole), their ends are dropped and counted.
    runSecond(*ledger, {"a"}, kBaseSecond + 1);
    ledger->flush();
    Claim second = ledger->claimRun("a", kBaseSecond + 2, kBaseSecond * 1000);
    ledger->flush();
    EXPECT_THAT(
        ledger->finishRun(second.ticket, okAt(kBaseSecond * 1000)).message,
        HasSubstr("3 record(s) waiting"));
    for (std::int64_t s = 3; s <= 10; ++s) {
      runSecond(*ledger, {"a"}, kBaseSecond + s);
    }
    EXPECT_THAT(ledger->heartbeat().message,
                HasSubstr("6 record(s) waiting, 5 dropped"));
  }
  ASSERT_TRUE(testutil::pollUntil(
      [&] {
        ledger->flush();
        return ledger->heartbeat().ok;
      },
      20s));
  EXPECT_EQ(rowsBySecond(*ledger).size(), 6u);
  EXPECT_THAT(warnings(), testing::ElementsAre(
                              "5 ledger record(s) were dropped while ledger '" +
                              path_.string() + "' could not be written"));
}

TEST_F(HeldLedgerTest, AFileDeletedWithItsFolderIsMadeAgainWithItsJobs) {
  path_ = dir_.path() / "db" / "ledger.db";
  fs::create_directories(path_.parent_path());
  heldledger::Timing timing;
  timing.checkEvery = 10ms;
  LedgerOptions held = options(true);
  held.target = path_.string();
  const auto ledger = heldledger::open(held, timing);
  ASSERT_TRUE(ledger->noteJobs({{"a", "* * * * * *", "a.lua", 0}}, 1)
                  .front()
                  .result.ok);
  runSecond(*ledger, {"a"}, kBaseSecond);
  ledger->flush();
  ASSERT_TRUE(fs::exists(path_));

  fs::remove_all(path_.parent_path());
  ASSERT_TRUE(testutil::pollUntil(
      [&] { return fs::exists(path_) && !warnings().empty(); }, 10s));
  EXPECT_THAT(warnings(),
              testing::ElementsAre("Ledger " + path_.string() +
                                   " was moved or deleted; making it again"));
  EXPECT_TRUE(fs::exists(path_.string() + ".lock"));
  runSecond(*ledger, {"a"}, kBaseSecond + 1);
  const auto rows = rowsBySecond(*ledger);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.contains({"a", kBaseSecond + 1}));
  const std::optional<JobState> state = ledger->jobState("a");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->seen);
  // The new file knows the job by itself, for the next process.
  const auto reader = Ledger::open(held, Ledger::Access::ReadOnly);
  ASSERT_TRUE(reader->jobState("a"));
  EXPECT_TRUE(reader->jobState("a")->seen);
}

}  // namespace
