/*
 * Counts what each job's runs do and turns the counts into snapshots for other threads. Run events
 * find their job's entry through slot(), which first realigns the entries with the store when its
 * generation has changed. publish() copies those entries and the scheduler's and recorder's
 * figures into a snapshot and swaps it in under the mutex; snapshot() posts that work to the loop
 * when the latest one is too old, then waits. A replaced snapshot passes through retired_ to a
 * reader, and through spare_ back to the loop.
 */
#include "status_board.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "event_loop.h"
#include "run_recorder.h"
#include "scheduler.h"

namespace {

// The heartbeat uses the steady clock, so that a step of the wall clock cannot make the loop look
// stalled.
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

// Whole hours since the epoch: 7199.9 s is still hour 1, 7200 s is hour 2.
std::int64_t hourOf(double seconds) {
  return static_cast<std::int64_t>(seconds) / 3600;
}

constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

std::optional<double> known(double seconds) {
  if (std::isnan(seconds)) return std::nullopt;
  return seconds;
}

// Gives the index into Counts::runs, or nothing for an outcome that has no counter there, such as
// Skipped.
std::optional<std::size_t> countedIndex(RunOutcome outcome) {
  const auto found =
      std::find(kCountedOutcomes.begin(), kCountedOutcomes.end(), outcome);
  if (found == kCountedOutcomes.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kCountedOutcomes.begin());
}

}  // namespace

void LatenessHistogram::observe(double seconds) {
  // A start before its due second counts as on time, so that it cannot lower the sum.
  seconds = std::max(seconds, 0.0);
  // Finds the first bound that is not below the value: 0.03 s and exactly 0.05 s both land in
  // bucket 3 (0.05), while 61 s passes every bound and lands in the extra last bucket, index 12.
  const auto bucket = std::lower_bound(kLatenessBuckets.begin(),
                                       kLatenessBuckets.end(), seconds);
  ++counts[static_cast<std::size_t>(bucket - kLatenessBuckets.begin())];
  sumSeconds += seconds;
  ++count;
}

// The heartbeat starts at the time of construction, so sinceLastTurn() has a sensible value before
// the first tick. self_ is the only lasting owner of the handle that posted tasks lock, so it
// expires with the board.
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

// Defined here because the header only declares LoopTimer, and unique_ptr needs the complete type
// to destroy it.
StatusBoard::~StatusBoard() = default;

// NaN rather than 0, which known() would pass on as a real time at the epoch.
StatusBoard::Counts::Counts()
    : lastStart(kUnknown),
      lastSuccess(kUnknown),
      runningSince(kUnknown),
      lastEnd(kUnknown),
      lastDuration(kUnknown) {}

// The index holds until the entries are next rearranged. The call may rebuild or grow counts_ and
// cold_, so take references into them only after it returns.
std::size_t StatusBoard::slot(const std::string& job, std::size_t hint) {
  if (!counted_ || countsGeneration_ != jobs_.generation()) followLoad();
  const std::vector<Job>& jobs = jobs_.jobs();
  if (hint < live_ && jobs[hint].name == job) return hint;
  // Rare: a load moved the job since its run started, a gone job's run
  // ends, or a run came without a place.
  if (!indexed_) {
    // The keys are views of the strings in names_, so the map is usable only while names_ stays
    // unchanged.
    byName_.clear();
    byName_.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i)
      byName_.emplace(names_[i], i);
    indexed_ = true;
  }
  if (const auto found = byName_.find(job); found != byName_.end()) {
    return found->second;
  }
  // A name without an entry gets one past live_. The next followLoad() drops it again unless its
  // run is still on.
  names_.push_back(job);
  counts_.emplace_back();
  cold_.emplace_back();
  indexed_ = false;  // the views moved with names_
  return counts_.size() - 1;
}

// Builds the arrays anew in the store's order and then swaps them in. If A and B become B and C
// while A is running, the result is B with its old counts, C at zero and A at index 2, with live_
// at 2.
void StatusBoard::followLoad() {
  const std::vector<Job>& jobs = jobs_.jobs();
  std::unordered_map<std::string_view, std::size_t> before;
  before.reserve(names_.size());
  // Counts of jobs that are gone go with them, unless a run is still on:
  // a gone job's entry only waits for its run's end.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i < live_ || !std::isnan(counts_[i].runningSince)) {
      before.emplace(names_[i], i);
    }
  }
  std::vector<Counts> counts(jobs.size());
  std::vector<Cold> cold(jobs.size());
  std::vector<std::string> names;
  names.reserve(jobs.size());
  // Marks the old entries already taken over, whose cold part has been moved from, so that the
  // last loop does not append them a second time.
  std::vector<bool> kept(names_.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    names.push_back(jobs[i].name);
    if (const auto found = before.find(jobs[i].name); found != before.end()) {
      counts[i] = counts_[found->second];
      cold[i] = std::move(cold_[found->second]);
      kept[found->second] = true;
    }
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!kept[i] && !std::isnan(counts_[i].runningSince)) {
      names.push_back(std::move(names_[i]));
      counts.push_back(counts_[i]);
      cold.push_back(std::move(cold_[i]));
    }
  }
  counts_ = std::move(counts);
  cold_ = std::move(cold);
  names_ = std::move(names);
  live_ = jobs.size();
  countsGeneration_ = jobs_.generation();
  counted_ = true;
  indexed_ = false;
  // The keys viewed strings of the old names_, which are gone now.
  byName_.clear();
}

void StatusBoard::runStarted(const RunStarted& run) {
  Counts& c = counts_[slot(run.jobName, run.jobIndex)];
  const double started = wallSeconds(run.started);
  c.lastStart = started;
  c.runningSince = started;
  c.runningDue = run.due;
  ++runsStarted_;
  // Attempts count from 1, so a run that needs three of them adds two retries.
  if (run.attempt > 1) ++c.retries;
  // A later attempt waits for its back-off and a run asked for has no due
  // second: neither is late.
  if (run.attempt == 1 && !run.manual) {
    // A run due at second 12 that starts at 12.03 is observed as 0.03 s late.
    lateness_.observe(started - static_cast<double>(run.due));
  }
}

void StatusBoard::runFinished(const RunFinished& run) {
  const std::size_t i = slot(run.jobName, run.jobIndex);
  Counts& c = counts_[i];
  // A skip ends no run: it leaves runningSince and the last run's fields alone, so that a run
  // still on keeps showing as running.
  if (run.outcome == RunOutcome::Skipped) {
    ++c.skipped;
    return;
  }
  c.runningSince = kUnknown;
  if (const std::optional<std::size_t> index = countedIndex(run.outcome)) {
    ++c.runs[*index];
  }
  const double now = clock_();
  c.lastDue = run.due;
  c.lastEnd = now;
  c.lastOutcome = run.outcome;
  c.lastDuration = run.durationSeconds;
  c.ended = true;
  // The cold entry is touched only to store an error or to clear an earlier one; a job that keeps
  // succeeding never reaches it here.
  if (!run.errorMessage.empty() || c.hasError) {
    std::string& error = cold_[i].lastError;
    error = firstLine(run.errorMessage);
    c.hasError = !error.empty();
  }
  if (run.outcome == RunOutcome::Ok) {
    c.lastSuccess = now;
    return;
  }
  std::unique_ptr<Cold::FailureHours>& failures = cold_[i].failures;
  if (!failures) failures = std::make_unique<Cold::FailureHours>();
  const std::int64_t hour = hourOf(now);
  // Hours 24 apart share a bucket: 26 and 50 both map to bucket 2. The first failure of hour 50
  // finds 26 there and restarts the count at zero.
  const std::size_t bucket = static_cast<std::size_t>(hour) % kFailureBuckets;
  if (failures->hours[bucket] != hour) {
    failures->hours[bucket] = hour;
    failures->counts[bucket] = 0;
  }
  ++failures->counts[bucket];
}

void StatusBoard::setClock(std::function<double()> clock) {
  clock_ = std::move(clock);
}

void StatusBoard::beat() { lastBeatMs_.store(steadyMillis()); }

std::chrono::milliseconds StatusBoard::sinceLastTurn() const {
  return std::chrono::milliseconds(steadyMillis() - lastBeatMs_.load());
}

// Relies on status having an entry for each job in the same order, as publish() fills it.
std::vector<Job> StatusSnapshot::currentJobs() const {
  std::vector<Job> current = *jobs;
  for (std::size_t i = 0; i < current.size(); ++i) {
    current[i].nextRun = status[i].nextRun;
    current[i].enabled = status[i].enabled;
  }
  return current;
}

void StatusBoard::publish() {
  // Building a snapshot proves that the loop turns, so it counts as a beat too.
  beat();
  const std::vector<Job>& jobs = jobs_.jobs();
  if (!counted_ || countsGeneration_ != jobs_.generation()) followLoad();
  if (!definitions_ || definitionsGeneration_ != jobs_.generation()) {
    definitions_ = std::make_shared<const std::vector<Job>>(jobs);
    definitionsGeneration_ = jobs_.generation();
  }
  // The snapshot no reader holds any more is filled again: making and
  // paging in a new one costs the loop more than the copying.
  std::shared_ptr<StatusSnapshot> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = std::move(spare_);
  }
  if (!snapshot) snapshot = std::make_shared<StatusSnapshot>();
  snapshot->madeAt = std::chrono::steady_clock::now();
  snapshot->madeAtSeconds = clock_();
  snapshot->jobs = definitions_;
  const std::int64_t hour = hourOf(snapshot->madeAtSeconds);
  // A reused snapshot still holds the values of its earlier pass. Every field of JobStatus must
  // therefore be written below, even when there is nothing to show, or an old value would
  // reappear.
  snapshot->status.resize(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    JobStatus& status = snapshot->status[i];
    status.nextRun = jobs[i].nextRun;
    status.enabled = jobs[i].enabled;
    const Counts& c = counts_[i];
    status.runs = c.runs;
    status.skipped = c.skipped;
    status.retries = c.retries;
    status.lastStartSeconds = known(c.lastStart);
    status.lastSuccessSeconds = known(c.lastSuccess);
    status.runningSinceSeconds = known(c.runningSince);
    status.runningDue = c.runningDue;
    status.lastDue = c.lastDue;
    status.lastEndSeconds = known(c.lastEnd);
    // lastOutcome starts as Ok, so only ended tells a real success from a job that has finished no
    // run.
    status.lastOutcome =
        c.ended ? std::optional<RunOutcome>(c.lastOutcome) : std::nullopt;
    status.lastDurationSeconds = known(c.lastDuration);
    if (c.hasError) {
      status.lastError = cold_[i].lastError;
    } else {
      status.lastError.clear();
    }
    status.failuresLastDay = 0;
    const Cold::FailureHours* failures = cold_[i].failures.get();
    for (std::size_t b = 0; failures != nullptr && b < kFailureBuckets; ++b) {
      // Buckets are not cleared as time passes, so old ones are left out here. In hour 50 only
      // hours 27 to 50 count, which covers the last 23 to 24 hours.
      if (failures->hours[b] >
          hour - static_cast<std::int64_t>(kFailureBuckets)) {
        status.failuresLastDay += failures->counts[b];
      }
    }
  }
  SchedulerStatus& scheduler = snapshot->scheduler;
  // Reset as a whole, because the ledger's fields are set only when there is a recorder.
  scheduler = {};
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
    // Cleared under the same lock as the swap, so that the next reader who finds the snapshot too
    // old posts a new request.
    requested_ = false;
    // Freeing 100,000 jobs is a reader's work, not the loop's: the old
    // snapshot waits for the next request (which took the one before).
    retired_ = std::move(old);
  }
  published_.notify_all();
}

// On the loop's own thread this would wait for a task that cannot run before the wait ends.
std::shared_ptr<const StatusSnapshot> StatusBoard::snapshot(
    std::chrono::milliseconds fresh, std::chrono::milliseconds wait) {
  std::shared_ptr<const StatusSnapshot> retired;
  std::shared_ptr<const StatusSnapshot> result;
  {
    std::unique_lock lock(mutex_);
    retired = std::move(retired_);
    const auto now = std::chrono::steady_clock::now();
    if (latest_ && now - latest_->madeAt <= fresh) {
      result = latest_;
    } else {
      // One posted task serves all readers waiting at the same time.
      if (!requested_) {
        requested_ = true;
        std::weak_ptr<StatusBoard*> board = self_;
        loop_.post([board] {
          if (const std::shared_ptr<StatusBoard*> alive = board.lock()) {
            (*alive)->publish();
          }
        });
      }
      // Holding the old snapshot keeps it from being refilled or its address reused, so a
      // different pointer in latest_ does mean a new snapshot.
      const std::shared_ptr<const StatusSnapshot> before = latest_;
      published_.wait_for(lock, wait, [&] { return latest_ != before; });
      result = latest_;
    }
  }
  // Called after the lock is released: recycle() takes mutex_ itself, and freeing a large snapshot
  // should not hold up the others.
  recycle(std::move(retired));
  return result;
}

// A count of one is final here: the snapshot has left both latest_ and retired_, so no other
// thread can get a new reference to it.
void StatusBoard::recycle(std::shared_ptr<const StatusSnapshot> retired) {
  // Still rendered from elsewhere: its last reader frees it.
  if (!retired || retired.use_count() != 1) return;
  // Only this thread holds it now. What it shares with other snapshots is
  // let go here, so that a load's old definitions are freed by a reader
  // too.
  auto spare = std::const_pointer_cast<StatusSnapshot>(std::move(retired));
  spare->jobs.reset();
  std::lock_guard lock(mutex_);
  // If the loop has not used the earlier spare yet, this one is freed instead, after the lock is
  // released, since spare was declared before it.
  if (!spare_) spare_ = std::move(spare);
}
