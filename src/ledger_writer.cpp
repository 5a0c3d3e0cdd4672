// The ledger's writer thread: its queues, batches and upkeep.
#include "ledger_writer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "background_thread.h"

// One thread, started by the constructor and joined by the destructor. The
// loop's thread only queues under the mutex (a notify when the queue was
// empty, not one per entry); the writer takes a batch, lets the lock go,
// and calls the ledger, which has its own lock and never throws. Results go
// to `report_` from this thread.

namespace {

// Upkeep after this many batches in a row with more queued behind them.
constexpr unsigned kUpkeepEveryBatches = 16;

}  // namespace

LedgerWriter::LedgerWriter(Ledger& ledger, Report report, Options options)
    : ledger_(ledger),
      report_(std::move(report)),
      options_(options),
      thread_(startBackgroundThread([this] { work(); })) {}

LedgerWriter::~LedgerWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::shared_ptr<LedgerWriter::Ahead> LedgerWriter::claimAhead(
    std::vector<DueRun> due) {
  auto ahead = std::make_shared<Ahead>();
  ahead->due = std::move(due);
  {
    std::lock_guard lock(mutex_);
    aheads_.push_back(ahead);
    ++queuedCount_;
  }
  // Never gathered: the runs wait for it at their second.
  wake_.notify_one();
  return ahead;
}

void LedgerWriter::waitFor(const Ahead& ahead) {
  std::unique_lock lock(mutex_);
  written_.wait(lock, [&] { return ahead.done; });
}

void LedgerWriter::settle(std::shared_ptr<Ahead> ahead, std::size_t index,
                          std::optional<std::int64_t> skippedAtMs) {
  std::lock_guard lock(mutex_);
  settles_.push_back({std::move(ahead), index, skippedAtMs});
  if (finishes_.size() + skips_.size() + settles_.size() == 1) {
    firstQueuedAt_ = Clock::now();
  }
  ++queuedCount_;
  wake_.notify_one();
}

void LedgerWriter::finish(FinishedRun run) {
  std::lock_guard lock(mutex_);
  finishes_.push_back(std::move(run));
  queued();
}

void LedgerWriter::skipped(std::string job, std::int64_t dueSecond,
                           std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  skips_.push_back({std::move(job), dueSecond, nowMs});
  queued();
}

void LedgerWriter::queued() {
  ++queuedCount_;
  if (finishes_.size() + skips_.size() == 1) {
    firstQueuedAt_ = Clock::now();
    wake_.notify_one();
  } else if (finishes_.size() == options_.maxBatch) {
    wake_.notify_one();
  }
}

std::uint64_t LedgerWriter::pending() {
  std::lock_guard lock(mutex_);
  return queuedCount_ - writtenCount_;
}

void LedgerWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queuedCount_;
  if (writtenCount_ >= target) return;
  flushTo_ = std::max(flushTo_, target);
  wake_.notify_one();
  written_.wait(lock, [&] { return writtenCount_ >= target; });
}

void LedgerWriter::work() {
  unsigned batchesSinceUpkeep = 0;
  const bool retries = options_.retryEvery.count() > 0;
  Clock::time_point nextRetry = Clock::now() + options_.retryEvery;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (empty()) {
      if (stopping_) return;
      const auto hasWork = [&] { return !empty() || stopping_; };
      if (!retries) {
        wake_.wait(lock, hasWork);
      } else if (!wake_.wait_until(lock, nextRetry, hasWork)) {
        lock.unlock();
        report_(ledger_.heartbeat());
        lock.lock();
        nextRetry = Clock::now() + options_.retryEvery;
      }
      continue;
    }
    // Let more ends join the batch, unless someone waits for it.
    wake_.wait_until(lock, firstQueuedAt_ + options_.gather, [&] {
      return stopping_ || flushTo_ > writtenCount_ || !aheads_.empty() ||
             finishes_.size() >= options_.maxBatch;
    });
    Batch batch = takeBatch();
    lock.unlock();
    write(batch);
    bool idle = false;
    {
      std::lock_guard relock(mutex_);
      writtenCount_ += batch.size();
      idle = empty();
    }
    written_.notify_all();
    // The ledger's own upkeep, cheap when there is nothing to do: best
    // while nothing waits, but also when ends never stop coming. Upkeep
    // that had nothing to do says nothing of whether writes work.
    if (idle || ++batchesSinceUpkeep >= kUpkeepEveryBatches) {
      batchesSinceUpkeep = 0;
      const WriteResult upkeep = ledger_.maintain();
      if (!upkeep.ok) report_(upkeep);
    }
    if (retries && Clock::now() >= nextRetry) {
      report_(ledger_.heartbeat());
      nextRetry = Clock::now() + options_.retryEvery;
    }
    lock.lock();
  }
}

LedgerWriter::Batch LedgerWriter::takeBatch() {
  Batch batch;
  batch.aheads = std::move(aheads_);
  aheads_.clear();
  batch.settles = std::move(settles_);
  settles_.clear();
  const std::size_t take = std::min(finishes_.size(), options_.maxBatch);
  batch.finishes.assign(
      std::make_move_iterator(finishes_.begin()),
      std::make_move_iterator(finishes_.begin() +
                              static_cast<std::ptrdiff_t>(take)));
  finishes_.erase(finishes_.begin(),
                  finishes_.begin() + static_cast<std::ptrdiff_t>(take));
  batch.skips = std::move(skips_);
  skips_.clear();
  // What stays queued gathers from now on.
  firstQueuedAt_ = Clock::now();
  return batch;
}

void LedgerWriter::write(const Batch& batch) {
  // The claims first: a run waits for them. A failure is reported by the
  // claim its run then makes at its second.
  for (const std::shared_ptr<Ahead>& ahead : batch.aheads) {
    ahead->claims = ledger_.claimRuns(ahead->due);
    ahead->claims.resize(ahead->due.size());
    {
      std::lock_guard relock(mutex_);
      ahead->done = true;
    }
    written_.notify_all();
  }
  if (!batch.finishes.empty()) report_(ledger_.finishRuns(batch.finishes));
  for (const Skip& skip : batch.skips) {
    report_(ledger_.recordSkipped(skip.job, skip.dueSecond, skip.nowMs));
  }
  // After the claims they settle, which were queued with or before them.
  writeSettles(batch.settles);
}

void LedgerWriter::writeSettles(const std::vector<Settle>& settles) {
  std::vector<std::int64_t> drops;
  for (const Settle& settle : settles) {
    const Claim& claim = settle.ahead->claims[settle.index];
    const std::int64_t id =
        claim.status == ClaimStatus::Claimed ? claim.ticket.id : 0;
    if (!settle.skippedAtMs) {
      if (id != 0) drops.push_back(id);
    } else if (id != 0) {
      report_(ledger_.skipClaimed(id, *settle.skippedAtMs));
    } else {
      // The claim failed: the skip is written as any other.
      const DueRun& due = settle.ahead->due[settle.index];
      report_(
          ledger_.recordSkipped(due.job, due.dueSecond, *settle.skippedAtMs));
    }
  }
  if (!drops.empty()) report_(ledger_.dropClaims(drops));
}
