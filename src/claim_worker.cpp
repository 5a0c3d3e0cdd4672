// The claims of a shared ledger, made off the loop's thread.
#include "claim_worker.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "background_thread.h"
#include "event_loop.h"

ClaimWorker::ClaimWorker(Ledger& ledger, EventLoop& loop,
                         std::chrono::milliseconds timeout,
                         std::function<void()> answered)
    : ledger_(ledger),
      loop_(loop),
      timeout_(timeout),
      answered_(std::move(answered)),
      deadline_(std::make_unique<LoopTimer>(loop, [this] { expire(); })),
      self_(std::make_shared<ClaimWorker*>(this)) {
  thread_ = startBackgroundThread([this] { work(); });
}

ClaimWorker::~ClaimWorker() {
  *self_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Claims not yet sent would only be dropped again.
    queue_.clear();
    for (auto& [job, answer] : answers_) {
      if (answer.claim.shouldRun() && answer.claim.ticket.id != 0) {
        toDrop_.push_back(answer.claim.ticket.id);
      }
    }
    for (auto& [batch, ids] : posted_) {
      toDrop_.insert(toDrop_.end(), ids.begin(), ids.end());
    }
    posted_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void ClaimWorker::send(std::vector<DueRun> due) {
  Batch batch;
  batch.id = nextBatch_++;
  for (DueRun& run : due) {
    if (waiting_.contains(run.job)) continue;
    waiting_.emplace(run.job, Out{batch.id, run.dueSecond});
    batch.due.push_back(std::move(run));
  }
  if (batch.due.empty()) return;
  outstanding_.emplace(batch.id, std::chrono::steady_clock::now() + timeout_);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(batch));
  }
  wake_.notify_all();
  armDeadline();
}

bool ClaimWorker::waiting(const std::string& job) const {
  return waiting_.contains(job);
}

std::optional<ClaimWorker::Answer> ClaimWorker::take(const std::string& job) {
  const auto found = answers_.find(job);
  if (found == answers_.end()) return std::nullopt;
  Answer answer = std::move(found->second);
  answers_.erase(found);
  return answer;
}

void ClaimWorker::discard(const std::string& job) {
  const std::optional<Answer> answer = take(job);
  if (answer && answer->claim.shouldRun() && answer->claim.ticket.id != 0) {
    drop({answer->claim.ticket.id});
  }
}

void ClaimWorker::drop(std::vector<std::int64_t> ids) {
  {
    std::lock_guard lock(mutex_);
    toDrop_.insert(toDrop_.end(), ids.begin(), ids.end());
  }
  wake_.notify_all();
}

void ClaimWorker::stopClaiming() {
  {
    std::lock_guard lock(mutex_);
    leave_ = true;
  }
  wake_.notify_all();
}

void ClaimWorker::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] {
      return stopping_ || leave_ || !queue_.empty() || !toDrop_.empty();
    });
    if (leave_) {
      leave_ = false;
      lock.unlock();
      ledger_.stopClaiming();
      lock.lock();
      continue;
    }
    if (!toDrop_.empty()) {
      std::vector<std::int64_t> drops = std::move(toDrop_);
      toDrop_.clear();
      lock.unlock();
      // A failed drop leaves a row without an end: the host's own next
      // heartbeat marks it lost, which is the most it can claim to know.
      ledger_.dropClaims(drops);
      lock.lock();
      continue;
    }
    if (stopping_) return;
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    batch.claims = ledger_.claimRuns(batch.due);
    std::vector<std::int64_t> granted;
    for (const Claim& claim : batch.claims) {
      if (claim.shouldRun() && claim.ticket.id != 0) {
        granted.push_back(claim.ticket.id);
      }
    }
    lock.lock();
    if (stopping_) {
      toDrop_.insert(toDrop_.end(), granted.begin(), granted.end());
      continue;
    }
    if (!granted.empty()) posted_[batch.id] = std::move(granted);
    lock.unlock();
    loop_.post([self = self_, batch = std::move(batch)]() mutable {
      if (*self != nullptr) (*self)->arrived(std::move(batch));
    });
    lock.lock();
  }
}

void ClaimWorker::arrived(Batch batch) {
  {
    std::lock_guard lock(mutex_);
    posted_.erase(batch.id);
  }
  if (outstanding_.erase(batch.id) == 0) {
    // Given up on already: its runs were told not to start.
    std::vector<std::int64_t> granted;
    for (const Claim& claim : batch.claims) {
      if (claim.shouldRun() && claim.ticket.id != 0) {
        granted.push_back(claim.ticket.id);
      }
    }
    if (!granted.empty()) drop(std::move(granted));
    return;
  }
  for (std::size_t i = 0; i < batch.due.size() && i < batch.claims.size();
       ++i) {
    const std::string& job = batch.due[i].job;
    const auto found = waiting_.find(job);
    if (found == waiting_.end() || found->second.batch != batch.id) continue;
    waiting_.erase(found);
    discard(job);  // an older answer nobody took
    answers_[job] = {batch.due[i].dueSecond, std::move(batch.claims[i])};
  }
  armDeadline();
  answered_();
}

void ClaimWorker::expire() {
  const auto now = std::chrono::steady_clock::now();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g s",
                static_cast<double>(timeout_.count()) / 1000.0);
  bool any = false;
  for (auto it = outstanding_.begin(); it != outstanding_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    const std::uint64_t batch = it->first;
    it = outstanding_.erase(it);
    for (auto job = waiting_.begin(); job != waiting_.end();) {
      if (job->second.batch != batch) {
        ++job;
        continue;
      }
      Answer answer;
      answer.dueSecond = job->second.dueSecond;
      answer.claim.status = ClaimStatus::Unavailable;
      answer.claim.ticket.job = job->first;
      answer.claim.message =
          std::string("cannot claim: no answer within ") + seconds;
      discard(job->first);
      answers_[job->first] = std::move(answer);
      job = waiting_.erase(job);
      any = true;
    }
  }
  armDeadline();
  if (any) answered_();
}

void ClaimWorker::armDeadline() {
  if (outstanding_.empty()) {
    deadline_->stop();
    return;
  }
  auto first = outstanding_.begin()->second;
  for (const auto& [batch, at] : outstanding_) first = std::min(first, at);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      first - std::chrono::steady_clock::now());
  deadline_->start(std::max(left, std::chrono::milliseconds(0)) +
                   std::chrono::milliseconds(1));
}
