#include "status_board.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "event_loop.h"
#include "run_recorder.h"
#include "scheduler.h"

namespace {

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double wallSeconds(timeutil::TimePoint at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

double wallNow() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t hourOf(double seconds) {
  return static_cast<std::int64_t>(seconds) / 3600;
}

std::optional<std::size_t> countedIndex(RunOutcome outcome) {
  const auto found =
      std::find(kCountedOutcomes.begin(), kCountedOutcomes.end(), outcome);
  if (found == kCountedOutcomes.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kCountedOutcomes.begin());
}

}  // namespace

void LatenessHistogram::observe(double seconds) {
  seconds = std::max(seconds, 0.0);
  const auto bucket = std::lower_bound(kLatenessBuckets.begin(),
                                       kLatenessBuckets.end(), seconds);
  ++counts[static_cast<std::size_t>(bucket - kLatenessBuckets.begin())];
  sumSeconds += seconds;
  ++count;
}

StatusBoard::StatusBoard(EventLoop& loop, Scheduler& scheduler,
                         const CronJobs& jobs, const RunRecorder* recorder)
    : loop_(loop),
      scheduler_(scheduler),
      jobs_(jobs),
      recorder_(recorder),
      clock_(wallNow),
      beat_(std::make_unique<LoopTimer>(loop, [this] { beat(); })),
      lastBeatMs_(steadyMillis()),
      self_(std::make_shared<StatusBoard*>(this)) {
  beat_->start(kBeatInterval, kBeatInterval);
}

StatusBoard::~StatusBoard() = default;

StatusBoard::Stats& StatusBoard::stats(const std::string& job) {
  return stats_[job];
}

void StatusBoard::runStarted(const RunStarted& run) {
  Stats& s = stats(run.jobName);
  const double started = wallSeconds(run.started);
  s.lastStart = started;
  s.runningSince = started;
  s.runningDue = run.due;
  ++runsStarted_;
  if (run.attempt > 1) ++s.retries;
  // A later attempt waits for its back-off and a run asked for has no due
  // second: neither is late.
  if (run.attempt == 1 && !run.manual) {
    lateness_.observe(started - static_cast<double>(run.due));
  }
}

void StatusBoard::runFinished(const RunFinished& run) {
  Stats& s = stats(run.jobName);
  if (run.outcome == RunOutcome::Skipped) {
    ++s.skipped;
    return;
  }
  s.runningSince.reset();
  if (const std::optional<std::size_t> index = countedIndex(run.outcome)) {
    ++s.runs[*index];
  }
  const double now = clock_();
  s.lastDue = run.due;
  s.lastEnd = now;
  s.lastOutcome = run.outcome;
  s.lastDuration = run.durationSeconds;
  s.lastError = firstLine(run.errorMessage);
  if (run.outcome == RunOutcome::Ok) {
    s.lastSuccess = now;
    return;
  }
  if (!s.failures) s.failures = std::make_unique<Stats::FailureHours>();
  const std::int64_t hour = hourOf(now);
  const std::size_t bucket = static_cast<std::size_t>(hour) % kFailureBuckets;
  if (s.failures->hours[bucket] != hour) {
    s.failures->hours[bucket] = hour;
    s.failures->counts[bucket] = 0;
  }
  ++s.failures->counts[bucket];
}

void StatusBoard::setClock(std::function<double()> clock) {
  clock_ = std::move(clock);
}

void StatusBoard::beat() { lastBeatMs_.store(steadyMillis()); }

std::chrono::milliseconds StatusBoard::sinceLastTurn() const {
  return std::chrono::milliseconds(steadyMillis() - lastBeatMs_.load());
}

std::vector<Job> StatusSnapshot::currentJobs() const {
  std::vector<Job> current = *jobs;
  for (std::size_t i = 0; i < current.size(); ++i) {
    current[i].nextRun = status[i].nextRun;
    current[i].enabled = status[i].enabled;
  }
  return current;
}

void StatusBoard::adoptJobs() {
  const std::vector<Job>& jobs = jobs_.jobs();
  definitions_ = std::make_shared<const std::vector<Job>>(jobs);
  generation_ = jobs_.generation();
  // Counts of jobs that are gone go with them, unless a run is still on.
  std::unordered_set<std::string_view> names;
  names.reserve(jobs.size());
  for (const Job& job : jobs) names.insert(job.name);
  std::erase_if(stats_, [&](const auto& entry) {
    return !names.contains(entry.first) && !entry.second.runningSince;
  });
  byIndex_.clear();
  byIndex_.reserve(jobs.size());
  for (const Job& job : jobs) byIndex_.push_back(&stats_[job.name]);
}

void StatusBoard::publish() {
  beat();
  const std::vector<Job>& jobs = jobs_.jobs();
  if (!definitions_ || generation_ != jobs_.generation() ||
      definitions_->size() != jobs.size()) {
    adoptJobs();
  }
  auto snapshot = std::make_shared<StatusSnapshot>();
  snapshot->madeAt = std::chrono::steady_clock::now();
  snapshot->madeAtSeconds = clock_();
  snapshot->jobs = definitions_;
  const std::int64_t hour = hourOf(snapshot->madeAtSeconds);
  snapshot->status.resize(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    JobStatus& status = snapshot->status[i];
    status.nextRun = jobs[i].nextRun;
    status.enabled = jobs[i].enabled;
    const Stats& s = *byIndex_[i];
    status.runs = s.runs;
    status.skipped = s.skipped;
    status.retries = s.retries;
    status.lastStartSeconds = s.lastStart;
    status.lastSuccessSeconds = s.lastSuccess;
    status.runningSinceSeconds = s.runningSince;
    status.runningDue = s.runningDue;
    status.lastDue = s.lastDue;
    status.lastEndSeconds = s.lastEnd;
    status.lastOutcome = s.lastOutcome;
    status.lastDurationSeconds = s.lastDuration;
    status.lastError = s.lastError;
    for (std::size_t b = 0; s.failures && b < kFailureBuckets; ++b) {
      if (s.failures->hours[b] >
          hour - static_cast<std::int64_t>(kFailureBuckets)) {
        status.failuresLastDay += s.failures->counts[b];
      }
    }
  }
  SchedulerStatus& scheduler = snapshot->scheduler;
  scheduler.runsStarted = runsStarted_;
  scheduler.lateness = lateness_;
  const Scheduler::Counters& counters = scheduler_.counters();
  scheduler.reloadsOk = counters.reloadsOk;
  scheduler.reloadsFailed = counters.reloadsFailed;
  scheduler.clockSteps = counters.clockSteps;
  scheduler.stopping = scheduler_.stopRequested();
  if (recorder_ != nullptr) {
    const RunRecorder::Health health = recorder_->health();
    scheduler.ledger = true;
    scheduler.ledgerErrors = health.errors;
    scheduler.ledgerPendingWrites = health.pendingWrites;
    scheduler.ledgerFailure = health.failure;
  }

  std::shared_ptr<const StatusSnapshot> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(latest_, std::move(snapshot));
    requested_ = false;
    // Freeing 100,000 jobs is a reader's work, not the loop's: the old
    // snapshot waits for the next request (which took the one before).
    retired_ = std::move(old);
  }
  published_.notify_all();
}

std::shared_ptr<const StatusSnapshot> StatusBoard::snapshot(
    std::chrono::milliseconds fresh, std::chrono::milliseconds wait) {
  std::shared_ptr<const StatusSnapshot> retired;
  std::unique_lock lock(mutex_);
  retired = std::move(retired_);
  const auto now = std::chrono::steady_clock::now();
  if (latest_ && now - latest_->madeAt <= fresh) return latest_;
  if (!requested_) {
    requested_ = true;
    std::weak_ptr<StatusBoard*> board = self_;
    loop_.post([board] {
      if (const std::shared_ptr<StatusBoard*> alive = board.lock()) {
        (*alive)->publish();
      }
    });
  }
  const std::shared_ptr<const StatusSnapshot> before = latest_;
  published_.wait_for(lock, wait, [&] { return latest_ != before; });
  std::shared_ptr<const StatusSnapshot> result = latest_;
  lock.unlock();
  return result;  // `retired` is freed here, outside the lock
}
