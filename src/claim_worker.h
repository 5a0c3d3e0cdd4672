// The claims of a shared ledger, made off the loop's thread: the loop hands
// a pass's due runs over and takes the answers when they come, so that a
// database that is slow or stops answering never holds the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ledger.h"

class EventLoop;
class LoopTimer;

/// Lives on the loop's thread; its own thread only calls the ledger. A
/// batch not answered within `timeout` is answered Unavailable on the
/// loop's side at once; should the ledger grant any of its claims later,
/// those rows are dropped, since their runs never start.
class ClaimWorker {
 public:
  /// `answered` is called on the loop's thread whenever answers are ready
  /// to take. `ledger` and `loop` must outlive the worker.
  ClaimWorker(Ledger& ledger, EventLoop& loop,
              std::chrono::milliseconds timeout,
              std::function<void()> answered);
  /// Waits for the claim under way: the ledger bounds each statement.
  ~ClaimWorker();
  ClaimWorker(const ClaimWorker&) = delete;
  ClaimWorker& operator=(const ClaimWorker&) = delete;

  /// Claims these runs, one batch; a job whose claim is out already is
  /// left out.
  void send(std::vector<DueRun> due);
  /// True while a claim of `job` is out.
  bool waiting(const std::string& job) const;
  struct Answer {
    std::int64_t dueSecond = 0;
    Claim claim;
  };
  /// The answer for `job`, once; nullopt when none has come.
  std::optional<Answer> take(const std::string& job);
  /// Answers that will not be taken (the job was not due again): their
  /// granted claims are dropped.
  void discard(const std::string& job);
  /// Tells the ledger, on the worker's thread, that no more claims come.
  void stopClaiming();
  /// Removes the rows of granted claims whose runs will not start.
  void drop(std::vector<std::int64_t> ids);

 private:
  struct Batch {
    std::uint64_t id = 0;
    std::vector<DueRun> due;
    std::vector<Claim> claims;
  };
  void work();
  void arrived(Batch batch);
  void expire();
  void armDeadline();

  Ledger& ledger_;
  EventLoop& loop_;
  std::chrono::milliseconds timeout_;
  std::function<void()> answered_;
  std::unique_ptr<LoopTimer> deadline_;
  // Tells posted results whether the worker is still there.
  std::shared_ptr<ClaimWorker*> self_;

  // The loop's side.
  std::uint64_t nextBatch_ = 1;
  struct Out {
    std::uint64_t batch = 0;
    std::int64_t dueSecond = 0;
  };
  std::unordered_map<std::string, Out> waiting_;  // job -> its claim
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point>
      outstanding_;  // batch -> its deadline
  std::unordered_map<std::string, Answer> answers_;

  // Shared with the thread.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch> queue_;
  std::vector<std::int64_t> toDrop_;
  bool stopping_ = false;
  bool leave_ = false;
  // Granted claims posted to the loop that it has not taken in yet: at a
  // stop they never will be, and no row may say they ran.
  std::unordered_map<std::uint64_t, std::vector<std::int64_t>> posted_;
  std::thread thread_;
};
