// Writes the ends of runs, and the skips, to the ledger on a thread of its
// own and in batches, so that the loop's thread waits for nothing but the
// claims that must be durable before a run starts; on a ledger of one host
// it commits those too, ahead of their second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger.h"

class LedgerWriter {
 public:
  /// Told the result of every write, on the writer's thread.
  using Report = std::function<void(const WriteResult&)>;

  struct Options {
    /// A batch waits this long after its first entry for more to join it:
    /// the ends a crash can lose (their runs then read as lost).
    std::chrono::milliseconds gather{50};
    /// Finishes per transaction: bounds how long a claim can wait for the
    /// ledger while the writer holds it.
    std::size_t maxBatch = 1024;
    /// Calls the ledger's heartbeat this often (zero: never), which retries
    /// writes that failed before even while no run ends.
    std::chrono::milliseconds retryEvery{0};
  };

  /// `ledger` must outlive the writer; `report` must not call back into it.
  LedgerWriter(Ledger& ledger, Report report, Options options);
  /// Writes everything queued, then stops the thread.
  ~LedgerWriter();
  LedgerWriter(const LedgerWriter&) = delete;
  LedgerWriter& operator=(const LedgerWriter&) = delete;

  /// Claims of the runs due at one second, made ahead of it: committed by
  /// the writer in one transaction, before anything queued after them.
  struct Ahead {
    std::vector<DueRun> due;
    std::vector<Claim> claims;  // one per entry of `due`, once done
    bool done = false;          // guarded by the writer's mutex
  };
  std::shared_ptr<Ahead> claimAhead(std::vector<DueRun> due);
  /// Returns once the writer has committed `ahead` (or failed to).
  void waitFor(const Ahead& ahead);
  /// A claim of `ahead` whose run will not start: its row is removed, or
  /// turned into the skip of its due second when `skippedAtMs` is set.
  void settle(std::shared_ptr<Ahead> ahead, std::size_t index,
              std::optional<std::int64_t> skippedAtMs);

  void finish(FinishedRun run);
  void skipped(std::string job, std::int64_t dueSecond, std::int64_t nowMs);
  /// Returns once everything queued before the call has been written (or
  /// has failed and been reported).
  void flush();
  /// Entries queued and not yet written (or failed); any thread.
  std::uint64_t pending();

 private:
  struct Skip {
    std::string job;
    std::int64_t dueSecond = 0;
    std::int64_t nowMs = 0;
  };
  struct Settle {
    std::shared_ptr<Ahead> ahead;
    std::size_t index = 0;
    std::optional<std::int64_t> skippedAtMs;
  };
  using Clock = std::chrono::steady_clock;

  // What one turn of the writer takes from the queues.
  struct Batch {
    std::vector<std::shared_ptr<Ahead>> aheads;
    std::vector<Settle> settles;
    std::vector<FinishedRun> finishes;
    std::vector<Skip> skips;
    std::size_t size() const {
      return aheads.size() + settles.size() + finishes.size() + skips.size();
    }
  };

  void work();
  // Called with the lock held.
  Batch takeBatch();
  // Called without it.
  void write(const Batch& batch);
  bool empty() const {
    return finishes_.empty() && skips_.empty() && aheads_.empty() &&
           settles_.empty();
  }
  void writeSettles(const std::vector<Settle>& settles);
  // Called with the lock held, after an entry was added.
  void queued();

  Ledger& ledger_;
  Report report_;
  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;     // the writer: work, a flush or the stop
  std::condition_variable written_;  // flush() and waitFor(): a batch is done
  std::vector<FinishedRun> finishes_;
  std::vector<Skip> skips_;
  std::vector<std::shared_ptr<Ahead>> aheads_;
  std::vector<Settle> settles_;
  Clock::time_point firstQueuedAt_;
  std::uint64_t queuedCount_ = 0;   // entries ever queued
  std::uint64_t writtenCount_ = 0;  // entries ever written or failed
  std::uint64_t flushTo_ = 0;       // a flush waits for writtenCount_ here
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above exists
};
