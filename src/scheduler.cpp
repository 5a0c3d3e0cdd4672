// The scheduler: passes on the event loop, due runs and the stop.
#include "scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "clock_watch.h"
#include "event_loop.h"
#include "ledger.h"
#include "logger.h"
#include "stop_signals.h"
#include "time_util.h"

namespace {

// The reload flag is process-wide: any instance's request counts.
std::atomic<int> g_reloadRequested{0};

std::time_t currentTime() {
  return static_cast<std::time_t>(timeutil::currentSeconds());
}

// Milliseconds from now until the start of second `at`, rounded up so that
// a timer never fires before the second has begun.
std::chrono::milliseconds untilSecond(std::time_t at) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto target = std::chrono::seconds(at);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(target - now);
  return std::max(left, std::chrono::milliseconds(0));
}

constexpr auto kFoldWarningInterval = std::chrono::minutes(1);
// How long before a due second the gate is told of its runs.
constexpr std::chrono::milliseconds kPrepareLead{300};

// The index is a min-heap on (next run, file position).
constexpr auto kLater = std::greater<std::pair<std::time_t, std::size_t>>();

// Gathers what the loop's thread logs and writes it before every wait: a
// pass that starts thousands of runs writes their lines in a few writes
// instead of two per line. Made after the service's own hook (which arms
// the logger's watches for what is left pending), so that it runs first.
class TurnLog {
 public:
  TurnLog(EventLoop& loop, Logger& logger)
      : batch_(logger), write_(loop, [&logger] { logger.writeBatch(); }) {}

 private:
  LogBatch batch_;
  BeforeWait write_;
};

// Tells the stop signal handlers which loop to wake while one is running.
class LoopForSignals {
 public:
  explicit LoopForSignals(EventLoop& loop) { stopsignals::setLoop(&loop); }
  ~LoopForSignals() { stopsignals::setLoop(nullptr); }
  LoopForSignals(const LoopForSignals&) = delete;
  LoopForSignals& operator=(const LoopForSignals&) = delete;
};

}  // namespace

Scheduler::Scheduler(CronJobs& jobs, LuaRunner& runner, Logger& logger)
    : jobs_(jobs),
      runner_(runner),
      logger_(logger),
      passTimer_(
          std::make_unique<LoopTimer>(runner.loop(), [this] { pass(); })),
      prepareTimer_(std::make_unique<LoopTimer>(runner.loop(), [this] {
        if (!stopping_) prepareGate(prepareFor_);
      })) {
  jobsChanged();
}

Scheduler::~Scheduler() = default;

void Scheduler::run() {
  logger_.info("Scheduler started with " + std::to_string(jobs_.size()) +
               " job(s)");
  LoopForSignals wake(loop());
  notifyJobsLoaded();
  jobsChanged();
  if (listener_ != nullptr) listener_->running();
  looping_ = true;
  clock_ = std::make_unique<ClockWatch>(loop(), [this] { clockNotice(); });
  if (!stopRequested()) armTimer();
  {
    const TurnLog lines(loop(), logger_);
    loop().runUntil([this] { return serviceRequests(); });
  }
  looping_ = false;
  clock_.reset();
  passTimer_->stop();
  std::string line = "Scheduler stopped";
  if (cutShort_ > 0) {
    line += " (" + std::to_string(cutShort_) + " run(s) cut short)";
  }
  logger_.info(line);
}

ExecutionReport Scheduler::runOnce() { return runDue(currentTime()); }

ExecutionReport Scheduler::runDue(std::time_t now) {
  ExecutionReport report;
  report_ = &report;
  LoopForSignals wake(loop());
  if (!stopRequested()) startDue(now);
  loop().runUntil([this] {
    serviceRequests();
    if (stopping_) waitingDue_.clear();
    return running_.empty() && waitingDue_.empty() && !runner_.endingCommands();
  });
  report_ = nullptr;
  return report;
}

ScriptResult Scheduler::runJob(const Job& job) {
  LoopForSignals wake(loop());
  std::optional<ScriptResult> result;
  manualResult_ = &result;
  const auto now = timeutil::TimePoint(std::chrono::system_clock::now());
  const auto index = static_cast<std::size_t>(&job - jobs_.jobs().data());
  launch(job, {.name = job.name,
               .index = index,
               .due = currentTime(),
               .passTime = currentTime(),
               .firstStarted = now,
               .attempt = 1,
               .manual = true});
  // Its later attempts and its hook keep the job, or the hook's, running.
  loop().runUntil([&] {
    serviceRequests();
    return result.has_value() && running_.empty() && !runner_.endingCommands();
  });
  manualResult_ = nullptr;
  return *result;
}

void Scheduler::stop() {
  stopFlag_.store(true);
  loop().wake();
}

void Scheduler::requestReload() {
  g_reloadRequested.store(1);
  loop().wake();
}

bool Scheduler::stopRequested() const {
  return stopFlag_.load() || stopsignals::count() != 0;
}

bool Scheduler::reloadRequested() const {
  return g_reloadRequested.load() != 0;
}

void Scheduler::setStopGrace(double seconds) {
  stopGraceSeconds_ = seconds;
  runner_.setStopGrace(seconds);
}

void Scheduler::installSignalHandlers() { stopsignals::install(); }

void Scheduler::addObserver(RunObserver& observer) {
  observers_.push_back(&observer);
}

void Scheduler::setListener(LoopListener* listener) { listener_ = listener; }

EventLoop& Scheduler::loop() { return runner_.loop(); }

void Scheduler::rescheduleFrom(std::time_t from) {
  for (Job& job : jobs_.jobs()) {
    if (job.enabled) jobs_.scheduleJob(job, from);
  }
  jobsChanged();
}

void Scheduler::jobsChanged() {
  std::vector<Job>& jobs = jobs_.jobs();
  byName_.clear();
  byName_.reserve(jobs.size());
  heap_.clear();
  heap_.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    byName_.emplace(jobs[i].name, i);
    if (jobs[i].enabled && jobs[i].nextRun > 0) {
      heap_.emplace_back(jobs[i].nextRun, i);
    }
  }
  std::make_heap(heap_.begin(), heap_.end(), kLater);
  if (looping_) armTimer();
}

bool Scheduler::isRunning(std::string_view jobName) const {
  return running_.contains(std::string(jobName));
}

void Scheduler::setRunGate(RunGate& gate, std::time_t catchUpSeconds) {
  gate_ = &gate;
  catchUpSeconds_ = catchUpSeconds;
  gate.setWake([this] { gateAnswered(); });
}

void Scheduler::gateAnswered() {
  // After a stop signal nothing starts, whatever the gate says.
  if (stopping_ || stopRequested()) {
    waitingDue_.clear();
    return;
  }
  if (waitingDue_.empty()) return;
  std::vector<Job>& jobs = jobs_.jobs();
  std::vector<std::size_t> due;
  for (auto it = waitingDue_.begin(); it != waitingDue_.end();) {
    const auto found = byName_.find(it->first);
    if (found == byName_.end() || !jobs[found->second].enabled) {
      it = waitingDue_.erase(it);  // removed by a reload
      continue;
    }
    due.push_back(found->second);
    ++it;
  }
  std::sort(due.begin(), due.end());
  // A one-shot pass keeps its own time; the loop's is the clock's.
  const std::time_t now = looping_ ? currentTime() : waitingSince_;
  runner_.beginPass();
  startAdmitted(due, now);
  runner_.endPass();
  if (looping_) armTimer();
}

void Scheduler::setJobsLoadedHook(std::function<void(std::time_t)> hook) {
  jobsLoaded_ = std::move(hook);
}

void Scheduler::notifyJobsLoaded() {
  if (jobsLoaded_) jobsLoaded_(currentTime());
}

void Scheduler::handleReload() {
  // Cleared first: a request that comes during the load is one more reload.
  g_reloadRequested.store(0);
  if (listener_ != nullptr) listener_->reloading();
  std::string line;
  try {
    const ReloadSummary summary = jobs_.load(currentTime());
    line = "Reloaded " + jobs_.filePath().string() + ": " +
           std::to_string(jobs_.size()) + " job(s) (" +
           std::to_string(summary.added) + " added, " +
           std::to_string(summary.removed) + " removed, " +
           std::to_string(summary.changed) + " changed)";
    logger_.info(line);
    ++counters_.reloadsOk;
  } catch (const std::exception& e) {
    ++counters_.reloadsFailed;
    line = std::string("Reload failed, keeping the previous jobs: ") + e.what();
    logger_.error(line);
  }
  notifyJobsLoaded();
  // The job vector may be a new one: the index points into it by position.
  jobsChanged();
  if (listener_ != nullptr) listener_->reloaded(line);
}

bool Scheduler::serviceRequests() {
  if (!stopping_ && stopRequested()) {
    // No new run from here on; the running ones get the grace.
    stopping_ = true;
    passTimer_->stop();
    prepareTimer_->stop();
    if (listener_ != nullptr) listener_->stopping();
    if (gate_ != nullptr) gate_->stopping();
    waitingDue_.clear();
    cancelPendingAttempts();
    if (runner_.activeRuns() > 0) {
      char grace[32];
      std::snprintf(grace, sizeof grace, "%g s", stopGraceSeconds_);
      logger_.info(std::string("Stopping: waiting up to ") + grace + " for " +
                   std::to_string(runner_.activeRuns()) + " running job(s)");
    }
    runner_.beginStop();
  }
  if (stopping_) {
    // A second stop signal cuts short at once.
    if (stopsignals::count() >= 2 && runner_.activeRuns() > 0) {
      runner_.cutShortAll();
    }
    return runner_.activeRuns() == 0 && !runner_.endingCommands();
  }
  if (reloadRequested()) handleReload();
  return false;
}

void Scheduler::pass() {
  // A run that went on past the next second re-arms this timer already due,
  // and libuv runs due timers in one go: requests are seen here too.
  if (serviceRequests() || stopping_) return;
  checkClock();
  // Scripts read "now" from the precise clock too (os.time, os.date): a
  // pass need not wait for the C library's coarse one to show the second.
  const std::time_t now = currentTime();
  startDue(now);
  armTimer();
}

void Scheduler::startDue(std::time_t now) {
  std::vector<Job>& jobs = jobs_.jobs();
  std::vector<std::size_t> due;
  while (!heap_.empty() && heap_.front().first <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), kLater);
    const Entry entry = heap_.back();
    heap_.pop_back();
    // An entry is stale when its job was rescheduled or disabled since.
    if (entry.second < jobs.size() && jobs[entry.second].enabled &&
        jobs[entry.second].nextRun == entry.first &&
        jobs[entry.second].isDue(now)) {
      due.push_back(entry.second);
    }
  }
  // Due jobs start in file order, as one pass over the file would.
  std::sort(due.begin(), due.end());
  due.erase(std::unique(due.begin(), due.end()), due.end());
  runner_.beginPass();
  startAdmitted(due, now);
  runner_.endPass();
}

void Scheduler::startAdmitted(const std::vector<std::size_t>& due,
                              std::time_t now) {
  std::vector<Job>& jobs = jobs_.jobs();
  // The gate sees the runs that would start; a job still running here is
  // skipped by startRun as before.
  std::vector<std::size_t> asked;
  std::vector<DueStart> runs;
  if (gate_ != nullptr) {
    for (std::size_t index : due) {
      const Job& job = jobs[index];
      if (running_.contains(job.name)) {
        retryDue_.erase(job.name);  // skipped here: nothing left to claim
        continue;
      }
      const auto retry = retryDue_.find(job.name);
      const auto waiting = waitingDue_.find(job.name);
      asked.push_back(index);
      runs.push_back({job.name, waiting != waitingDue_.end() ? waiting->second
                                : retry != retryDue_.end()   ? retry->second
                                                             : job.nextRun});
    }
  }
  std::vector<Admission> answers;
  if (!runs.empty()) answers = gate_->admit(runs);
  answers.resize(runs.size(), Admission::Drop);
  std::size_t next = 0;
  for (std::size_t index : due) {
    if (stopping_) break;
    Job& job = jobs[index];
    if (next < asked.size() && asked[next] == index) {
      const Admission answer = answers[next];
      const std::time_t dueAt = runs[next].due;
      ++next;
      if (answer == Admission::Wait) {
        // Out of the index until the gate's wake brings it back.
        if (waitingDue_.emplace(job.name, dueAt).second) waitingSince_ = now;
        continue;
      }
      waitingDue_.erase(job.name);
      if (answer == Admission::Retry) {
        // The same due second is asked for again next second, so that
        // the due times missed meanwhile come to one run.
        retryDue_.emplace(job.name, dueAt);
        job.nextRun = now + 1;
        push(index);
        continue;
      }
      // After a retry the missed due times fold, as after any outage.
      const bool retried = retryDue_.erase(job.name) > 0;
      const std::time_t from =
          !retried && dueAt < now && now - dueAt <= catchUpSeconds_ ? dueAt
                                                                    : now;
      if (answer == Admission::Drop) {
        jobs_.scheduleJob(job, from);
        push(index);
        continue;
      }
      startRun(job, now, from);
      push(index);
      continue;
    }
    startRun(job, now, now);
    push(index);
  }
}

void Scheduler::startRun(Job& job, std::time_t now, std::time_t scheduleFrom) {
  if (running_.contains(job.name)) {
    logger_.warn("Job '" + job.name +
                 "' is still running; skipped the run due at " +
                 timeutil::formatDateTime(job.nextRun));
    const RunFinished skipped{
        job.name,
        job.nextRun,
        RunOutcome::Skipped,
        "",
        0.0,
        1,
        static_cast<std::size_t>(&job - jobs_.jobs().data())};
    for (RunObserver* observer : observers_) observer->runFinished(skipped);
    jobs_.scheduleJob(job, now);
    return;
  }
  if (scheduleFrom == now) warnIfFolded(job, now);
  if (report_ != nullptr) ++report_->executed;
  if (logger_.wants(LogLevel::Debug)) {
    // On the stack: a job's name is at most kMaxJobNameBytes long.
    constexpr std::string_view kStarting = "Starting job '";
    char line[kStarting.size() + kMaxJobNameBytes + 1];
    if (job.name.size() <= kMaxJobNameBytes) {
      char* end = std::copy(kStarting.begin(), kStarting.end(), line);
      end = std::copy(job.name.begin(), job.name.end(), end);
      *end++ = '\'';
      logger_.debug(
          std::string_view(line, static_cast<std::size_t>(end - line)));
    } else {
      logger_.debug(std::string(kStarting) + job.name + "'");
    }
  }
  // Observers get the second the run was due; the job's last run is the
  // pass's reference time, as it always was.
  const auto index = static_cast<std::size_t>(&job - jobs_.jobs().data());
  launch(job,
         {.name = job.name,
          .index = index,
          .due = job.nextRun,
          .passTime = now,
          .firstStarted = timeutil::TimePoint(std::chrono::system_clock::now()),
          .attempt = 1,
          .manual = false});
  jobs_.scheduleJob(job, scheduleFrom);
}

void Scheduler::launch(const Job& job, AttemptOf attempt) {
  const timeutil::TimePoint started =
      attempt.attempt == 1
          ? attempt.firstStarted
          : timeutil::TimePoint(std::chrono::system_clock::now());
  if (!observers_.empty()) {
    const RunStarted run{job.name,        attempt.due,    started,
                         attempt.attempt, attempt.manual, attempt.index};
    for (RunObserver* observer : observers_) observer->runStarted(run);
  }
  if (spareRunning_.empty()) {
    running_.insert_or_assign(job.name, attempt.due);
  } else {
    // A node of a run that ended: no allocation.
    auto node = std::move(spareRunning_.back());
    spareRunning_.pop_back();
    node.key() = job.name;
    node.mapped() = attempt.due;
    auto placed = running_.insert(std::move(node));
    if (!placed.inserted) {
      placed.position->second = attempt.due;
      spareRunning_.push_back(std::move(placed.node));
    }
  }
  // The run may end before startFile returns; the job is found again by
  // name then, as it is when the run ends later.
  LuaRunner::RunLimits limits = runLimits(job);
  limits.wallStart = started;  // one reading of the clock for both
  limits.jobSlot = attempt.index;
  std::uint32_t slot = 0;
  if (freeAttempts_.empty()) {
    slot = static_cast<std::uint32_t>(attempts_.size());
    attempts_.push_back(std::move(attempt));
  } else {
    slot = freeAttempts_.back();
    freeAttempts_.pop_back();
    attempts_[slot] = std::move(attempt);
  }
  runner_.startFile(job.script, job.name, limits,
                    [this, slot](const ScriptResult& result) {
                      // Moved out first: what follows may start runs.
                      const AttemptOf ended = std::move(attempts_[slot]);
                      freeAttempts_.push_back(slot);
                      finished(ended, result);
                    });
}

LuaRunner::RunLimits Scheduler::runLimits(const Job& job) const {
  return {.timeoutSeconds = job.timeout,
          .env = job.env,
          .cwd = jobs_.commandFolder(job)};
}

Job* Scheduler::findJob(const std::string& name, std::size_t index) {
  std::vector<Job>& jobs = jobs_.jobs();
  // Where the job was at the start, unless a reload moved it since: a look
  // in the name index misses the cache at every run of a large file.
  if (index >= jobs.size() || jobs[index].name != name) {
    const auto found = byName_.find(name);
    index = found != byName_.end() ? found->second : jobs.size();
  }
  return index < jobs.size() ? &jobs[index] : nullptr;
}

namespace {

// "; attempt 2 of 4", and ", next in 30 s" when another follows.
std::string attemptNote(std::uint32_t attempt, std::uint32_t total,
                        std::optional<double> nextInSeconds) {
  std::string note =
      "; attempt " + std::to_string(attempt) + " of " + std::to_string(total);
  if (nextInSeconds) {
    char delay[32];
    std::snprintf(delay, sizeof delay, ", next in %g s", *nextInSeconds);
    note += delay;
  }
  return note;
}

bool failedRun(RunOutcome outcome) {
  return outcome == RunOutcome::Failed || outcome == RunOutcome::TimedOut;
}

}  // namespace

void Scheduler::finished(const AttemptOf& attempt, const ScriptResult& result) {
  const std::string& name = attempt.name;
  Job* job = findJob(name, attempt.index);
  if (job != nullptr) {
    job->lastRun = attempt.passTime;
    job->lastDuration = result.duration;
    job->lastSuccess = result.success;
  }
  if (!observers_.empty()) {
    const RunFinished run{name,
                          attempt.due,
                          result.outcome,
                          result.errorMessage,
                          result.duration,
                          attempt.attempt,
                          attempt.index};
    for (RunObserver* observer : observers_) observer->runFinished(run);
  }
  const bool failed = failedRun(result.outcome);
  const std::uint32_t total =
      job != nullptr && job->retry ? job->retry->count + 1 : 1;
  if (failed && attempt.attempt < total && !stopping_) {
    // Still running for the overlap rule until the last attempt ends.
    const double delay = job->retry->delayAfter(attempt.attempt);
    logRunOutcome(logger_, name, result,
                  attemptNote(attempt.attempt, total, delay), LogLevel::Warn);
    PendingAttempt& pending = pending_[name];
    pending.next = attempt;
    ++pending.next.attempt;
    if (!pending.timer) {
      pending.timer =
          std::make_unique<LoopTimer>(loop(), [this, name] { retryNow(name); });
    }
    // One millisecond more: the loop's clock counts whole milliseconds, cut
    // short, and an attempt must never come before its delay is over.
    pending.timer->start(std::chrono::milliseconds(
        static_cast<std::int64_t>(std::ceil(delay * 1000.0)) + 1));
    return;
  }
  if (auto node = running_.extract(name);
      node && spareRunning_.size() < kSpareRunning) {
    spareRunning_.push_back(std::move(node));
  }
  if (!pending_.empty()) pending_.erase(name);
  logRunOutcome(logger_, name, result,
                total > 1 && (failed || attempt.attempt > 1)
                    ? attemptNote(attempt.attempt, total, std::nullopt)
                    : std::string(),
                LogLevel::Error);
  if (result.outcome == RunOutcome::CutShort) ++cutShort_;
  if (report_ != nullptr) {
    ++(result.success ? report_->succeeded : report_->failed);
  }
  if (manualResult_ != nullptr && attempt.manual) *manualResult_ = result;
  if (failed && job != nullptr && !job->onFailure->empty()) {
    startHook(*job, attempt, result);
  }
  startWaitingHooks(name);
}

void Scheduler::retryNow(const std::string& name) {
  const auto found = pending_.find(name);
  if (found == pending_.end() || stopping_) return;
  const AttemptOf next = found->second.next;
  Job* job = findJob(name, next.index);
  if (job == nullptr) {
    // A reload removed the job meanwhile: nothing is left to try.
    running_.erase(name);
    pending_.erase(found);
    logger_.log(LogLevel::Warn,
                "Job '" + name + "' is gone; its attempt " +
                    std::to_string(next.attempt) + " is not made",
                name);
    startWaitingHooks(name);
    return;
  }
  ++counts_[name].retries;
  logger_.log(
      LogLevel::Debug,
      "Starting job '" + name + "', attempt " + std::to_string(next.attempt),
      name);
  launch(*job, next);
}

void Scheduler::cancelPendingAttempts() {
  waitingHooks_.clear();
  if (pending_.empty()) return;
  std::size_t cancelled = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // An attempt that is running now ends within the stop's grace.
    if (!it->second.timer || !it->second.timer->active()) {
      ++it;
      continue;
    }
    it->second.timer->stop();
    running_.erase(it->first);
    if (report_ != nullptr) ++report_->failed;
    ++cancelled;
    it = pending_.erase(it);
  }
  if (cancelled > 0) {
    logger_.info("Stopping: " + std::to_string(cancelled) +
                 " pending attempt(s) cancelled");
  }
}

const Scheduler::JobCounts* Scheduler::counts(std::string_view jobName) const {
  const auto found = counts_.find(std::string(jobName));
  return found == counts_.end() ? nullptr : &found->second;
}

void Scheduler::startHook(const Job& failed, const AttemptOf& attempt,
                          const ScriptResult& result) {
  if (stopping_) return;
  auto failure = std::make_shared<RunFailure>();
  failure->job = failed.name;
  failure->due = attempt.due;
  failure->startedSeconds =
      std::chrono::duration<double>(attempt.firstStarted.time_since_epoch())
          .count();
  failure->outcome = std::string(runOutcomeName(result.outcome));
  failure->error = firstLine(result.errorMessage);
  failure->attempts = attempt.attempt;
  const std::string hookName = *failed.onFailure;
  ++counts_[failed.name].hookRuns;
  if (running_.contains(hookName)) {
    // Never two runs of one job at once: the hook waits for the run.
    logger_.log(LogLevel::Info,
                "Job '" + hookName +
                    "' is still running; its onFailure run "
                    "for '" +
                    failed.name + "' follows when it ends",
                failed.name);
    waitingHooks_.push_back({hookName, std::move(failure)});
    return;
  }
  runHook(hookName, std::move(failure));
}

void Scheduler::runHook(const std::string& hookName,
                        std::shared_ptr<const RunFailure> failure) {
  const auto found = byName_.find(hookName);
  if (found == byName_.end()) {
    logger_.log(LogLevel::Warn,
                "Job '" + failure->job + "' names an unknown onFailure job '" +
                    hookName + "'",
                failure->job);
    return;
  }
  const Job& hook = jobs_.jobs()[found->second];
  logger_.log(
      LogLevel::Info,
      "Job '" + failure->job + "' failed for good; running '" + hookName + "'",
      failure->job);
  const auto started = timeutil::TimePoint(std::chrono::system_clock::now());
  const std::time_t startSecond = currentTime();
  for (RunObserver* observer : observers_) {
    observer->runStarted(
        {hookName, startSecond, started, 1, true, found->second});
  }
  running_.emplace(hookName, startSecond);
  runner_.startFile(
      hook.script, hook.name, runLimits(hook),
      [this, hookName, startSecond, failure](const ScriptResult& result) {
        hookFinished(hookName, startSecond, failure, result);
      },
      failure);
}

void Scheduler::hookFinished(const std::string& hookName,
                             std::time_t startSecond,
                             const std::shared_ptr<const RunFailure>& failure,
                             const ScriptResult& result) {
  running_.erase(hookName);
  for (RunObserver* observer : observers_) {
    observer->runFinished({hookName, startSecond, result.outcome,
                           result.errorMessage, result.duration, 1});
  }
  if (result.success) {
    logRunOutcome(logger_, hookName, result);
  } else {
    // A hook that fails starts no hook of its own: no chain, no loop.
    ++counts_[failure->job].hookFailures;
    logRunOutcome(logger_, hookName, result,
                  " (onFailure run for '" + failure->job + "')",
                  LogLevel::Warn);
  }
  if (result.outcome == RunOutcome::CutShort) ++cutShort_;
  startWaitingHooks(hookName);
}

void Scheduler::startWaitingHooks(const std::string& jobName) {
  if (waitingHooks_.empty() || stopping_) return;
  const auto found = std::find_if(
      waitingHooks_.begin(), waitingHooks_.end(),
      [&](const WaitingHook& hook) { return hook.hookName == jobName; });
  if (found == waitingHooks_.end()) return;
  WaitingHook hook = std::move(*found);
  waitingHooks_.erase(found);
  runHook(hook.hookName, std::move(hook.failure));
}

void Scheduler::push(std::size_t index) {
  const Job& job = jobs_.jobs()[index];
  if (!job.enabled || job.nextRun <= 0) return;
  heap_.emplace_back(job.nextRun, index);
  std::push_heap(heap_.begin(), heap_.end(), kLater);
}

void Scheduler::armTimer() {
  if (stopping_) return;
  const std::vector<Job>& jobs = jobs_.jobs();
  while (!heap_.empty()) {
    const Entry& top = heap_.front();
    if (top.second < jobs.size() && jobs[top.second].enabled &&
        jobs[top.second].nextRun == top.first) {
      passTimer_->start(untilSecond(top.first));
      armPrepare(top.first);
      return;
    }
    std::pop_heap(heap_.begin(), heap_.end(), kLater);
    heap_.pop_back();
  }
  passTimer_->stop();  // nothing is scheduled: no wake-up at all
}

void Scheduler::armPrepare(std::time_t due) {
  if (gate_ == nullptr) return;
  const std::chrono::milliseconds left = untilSecond(due);
  if (left <= kPrepareLead) {
    prepareTimer_->stop();
    prepareGate(due);
    return;
  }
  prepareFor_ = due;
  prepareTimer_->start(left - kPrepareLead);
}

void Scheduler::prepareGate(std::time_t due) {
  // The entries due by then sit at the top of the heap: walk only those,
  // never the whole index.
  const std::vector<Job>& jobs = jobs_.jobs();
  std::vector<std::size_t> found;
  std::vector<std::size_t> nodes{0};
  while (!nodes.empty()) {
    const std::size_t node = nodes.back();
    nodes.pop_back();
    if (node >= heap_.size() || heap_[node].first > due) continue;
    const Entry& entry = heap_[node];
    if (entry.second < jobs.size() && jobs[entry.second].enabled &&
        jobs[entry.second].nextRun == entry.first) {
      found.push_back(entry.second);
    }
    nodes.push_back(2 * node + 1);
    nodes.push_back(2 * node + 2);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<DueStart> runs;
  runs.reserve(found.size());
  for (const std::size_t index : found) {
    runs.push_back({jobs[index].name, jobs[index].nextRun});
  }
  gate_->prepare(due, runs);
}

void Scheduler::clockNotice() {
  if (stopping_) return;
  checkClock();
  // Also after a resume, which is no step: the pass timer counted on the
  // monotonic clock, which stood still during the suspend.
  armTimer();
}

void Scheduler::checkClock() {
  if (!clock_) return;
  const std::int64_t step = clock_->step();
  if (step != 0) ++counters_.clockSteps;
  if (step < 0) {
    const auto enabled = static_cast<std::size_t>(
        std::count_if(jobs_.jobs().begin(), jobs_.jobs().end(),
                      [](const Job& job) { return job.enabled; }));
    rescheduleFrom(currentTime());
    logger_.warn("Clock moved back by " + std::to_string(-step) +
                 " s; rescheduled " + std::to_string(enabled) + " job(s)");
  } else if (step > 0) {
    // The overdue jobs run once each at the pass that follows.
    logger_.warn("Clock jumped forward by " + std::to_string(step) + " s");
    armTimer();
  }
}

void Scheduler::warnIfFolded(const Job& job, std::time_t now) {
  if (job.nextRun <= 0 || job.nextRun >= now) return;
  const auto steadyNow = std::chrono::steady_clock::now();
  const auto last = foldWarned_.find(job.name);
  if (last != foldWarned_.end() &&
      steadyNow - last->second < kFoldWarningInterval) {
    return;
  }
  FoldCounter::Folded folded;
  try {
    folded =
        folds_.count(job.expression, job.timezone, job.zone, job.nextRun, now);
  } catch (const std::exception&) {
    return;  // the rescheduling that follows reports the expression
  }
  if (folded.runs < 2) return;
  const std::string runs =
      (folded.more ? "more than " : "") + std::to_string(folded.runs);
  logger_.warn("Job '" + job.name + "' was late by " +
               std::to_string(now - job.nextRun) + " s; " + runs +
               " run(s) folded into one");
  foldWarned_.insert_or_assign(job.name, steadyNow);
}
