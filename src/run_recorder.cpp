// The scheduler's ties to the run ledger: claims, ends, skips and catch-up.
#include "run_recorder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "event_loop.h"
#include "jobs.h"
#include "ledger_writer.h"
#include "logger.h"
#include "lua_runner.h"
#include "time_util.h"

// Every call into the ledger returns its failures as values, so nothing
// here throws: a failed write is logged (once a minute) and the runs go on.
// The recorder lives on the loop's thread. An SQLite ledger held by its
// scheduler (writesBehind) answers every claim at once and queues every
// write on a thread of its own, so the recorder hands it the ends and skips
// directly, and nothing is claimed ahead: a row exists only for a run that
// started. Otherwise a run starts, and its "Starting job" line is logged,
// only once its claim is committed. A claim made ahead that goes unused is
// removed (or becomes the skip row), so that only runs that started leave a
// row. Everything else waits for nobody: the ends and skips go to the
// writer thread, whose results come back through check() on that thread
// (hence the lock on the failure state). The ledger's own threads (the
// PostgreSQL heartbeat, the held SQLite ledger's writer) never call back
// into the recorder.

namespace {

constexpr std::int64_t kFailureLogEveryMs = 60 * 1000;
constexpr std::chrono::milliseconds kRetryEvery{5000};
// How long after a host's claims it looks again at the jobs another host
// owns: longer than a claim usually takes, well inside the second.
constexpr std::chrono::milliseconds kSecondLookGrace{300};

JobDefinition definitionOf(const Job& job) {
  return {job.name, job.cronText, job.script->string(),
          job.timeout.value_or(0)};
}

std::string definitionText(const JobDefinition& job) {
  std::string text = "cron '" + job.cron + "', script '" + job.script + "'";
  if (job.timeoutSeconds > 0) {
    text += ", timeout " + timeutil::formatDuration(job.timeoutSeconds);
  }
  return text;
}

// The next occurrence after `after`, or nullopt when there is none.
std::optional<std::time_t> nextAfter(const Job& job, std::time_t after) {
  try {
    const std::time_t next = cron::cron_next(job.expression, after, job.zone);
    if (next > 0) return next;
  } catch (const std::exception&) {
    // A schedule that cannot be searched has nothing to catch up.
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::time_t> latestDueBetween(const Job& job, std::time_t since,
                                            std::time_t now) {
  if (since >= now) return std::nullopt;
  // There is no backward search: look back from `now` over a window that
  // doubles until it holds an occurrence or reaches `since`, then walk
  // forward inside it. Only the occurrences of the last window are visited,
  // however long the job has been down.
  for (std::time_t window = 1;; window *= 2) {
    const std::time_t from = std::max(since, now - window);
    std::optional<std::time_t> found = nextAfter(job, from);
    if (found && *found <= now) {
      while (const std::optional<std::time_t> later = nextAfter(job, *found)) {
        if (*later > now) break;
        found = later;
      }
      return found;
    }
    if (from == since) return std::nullopt;
  }
}

RunRecorder::RunRecorder(Ledger& ledger, CronJobs& jobs, Logger& logger,
                         EventLoop& loop,
                         std::chrono::milliseconds claimTimeout)
    : ledger_(ledger), jobs_(jobs), logger_(logger), loop_(loop) {
  if (ledger_.shared()) {
    graceTimer_ = std::make_unique<LoopTimer>(loop_, [this] {
      if (!lookAgain_.empty()) claims_->send(std::move(lookAgain_));
      lookAgain_.clear();
    });
    claims_ =
        std::make_unique<ClaimWorker>(ledger_, loop_, claimTimeout, [this] {
          if (wake_) wake_();
        });
  }
}

void RunRecorder::setWake(std::function<void()> wake) {
  wake_ = std::move(wake);
}

void RunRecorder::stopping() {
  if (!claims_) return;
  graceTimer_->stop();
  lookAgain_.clear();
  claims_->stopClaiming();
}

// The writer first: it writes what is left and reports through the members
// below it. A claim made ahead of a second that never came is no run.
RunRecorder::~RunRecorder() {
  graceTimer_.reset();
  claims_.reset();
  dropAhead();
  writer_.reset();
}

void RunRecorder::writeOnCallersThread() { onCallersThread_ = true; }

LedgerWriter& RunRecorder::writer() {
  if (!writer_) startWriter(std::chrono::milliseconds(0));
  return *writer_;
}

void RunRecorder::startWriter(std::chrono::milliseconds retryEvery) {
  if (writer_) dropAhead();
  writer_.reset();
  LedgerWriter::Options options;
  options.retryEvery = retryEvery;
  writer_ = std::make_unique<LedgerWriter>(
      ledger_, [this](const WriteResult& result) { check(result); }, options);
}

void RunRecorder::jobsLoaded(std::time_t now, Missed missed) {
  const std::int64_t nowMs = systemMillis();
  // The places of jobs with no run going, which may be gone now.
  std::erase_if(tickets_, [](const auto& entry) { return !entry.second; });
  std::vector<JobDefinition> definitions;
  definitions.reserve(jobs_.jobs().size());
  for (const Job& job : jobs_.jobs()) definitions.push_back(definitionOf(job));
  const std::vector<JobNote> notes = ledger_.noteJobs(definitions, nowMs);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    Job& job = jobs_.jobs()[i];
    const JobNote& note = notes[i];
    if (!note.result.ok) {
      failed(Failure::Write, note.result.message);
      continue;
    }
    if (note.before.otherDefinition) {
      warnAboutDefinition(job, *note.before.otherDefinition);
    }
    // A job the ledger has not seen starts its record now: nothing of its
    // past can be missed.
    if (!job.enabled || !note.before.seen) continue;
    if (missed == Missed::CatchUp && !job.catchUp) continue;
    std::optional<std::time_t> since;
    if (note.before.lastDueSecond) {
      since = static_cast<std::time_t>(*note.before.lastDueSecond);
    } else if (note.before.firstSeenMs) {
      since = static_cast<std::time_t>(*note.before.firstSeenMs / 1000);
    }
    if (!since) continue;
    const std::optional<std::time_t> due = latestDueBetween(job, *since, now);
    if (!due) continue;
    if (missed == Missed::CatchUp) {
      // A backup caught up hours late may do more harm than the skip.
      if (job.catchUpDeadline &&
          static_cast<double>(now - *due) > *job.catchUpDeadline) {
        const double past =
            static_cast<double>(now - *due) - *job.catchUpDeadline;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", past);
        logger_.log(LogLevel::Warn,
                    "Job '" + job.name + "' missed its run at " +
                        timeutil::formatDateTime(*due) +
                        "; too late to catch up (" + seconds +
                        " s past the deadline)",
                    job.name);
        continue;
      }
      logger_.warn("Job '" + job.name + "' missed its run at " +
                   timeutil::formatDateTime(*due) + "; running it now");
    }
    // Due in the next pass, claimed as the due second it missed.
    job.nextRun = *due;
  }
}

void RunRecorder::dropAhead() {
  for (auto& [job, ahead] : ahead_) {
    writer().settle(std::move(ahead.claims), ahead.index, std::nullopt);
  }
  ahead_.clear();
}

void RunRecorder::prepare(std::time_t due, const std::vector<DueStart>& runs) {
  // A ledger that answers at once has nothing to make ahead.
  if (ledger_.shared() || ledger_.writesBehind()) return;
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(runs.size());
  for (const DueStart& run : runs) wanted.insert(run.jobName);
  // Claims for another second (a clock step), or of jobs no longer due
  // then (a reload), will not be used.
  for (auto it = ahead_.begin(); it != ahead_.end();) {
    if (it->second.due != due || !wanted.contains(it->first)) {
      writer().settle(std::move(it->second.claims), it->second.index,
                      std::nullopt);
      it = ahead_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<DueRun> fresh;
  for (const DueStart& run : runs) {
    const std::string job(run.jobName);
    // The second's start stands for the start until the run ends.
    if (!ahead_.contains(job)) fresh.push_back({job, due, due * 1000});
  }
  if (fresh.empty()) return;
  const std::shared_ptr<LedgerWriter::Ahead> claims =
      writer().claimAhead(fresh);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    ahead_.emplace(std::move(fresh[i].job), Ahead{due, claims, i});
  }
}

bool RunRecorder::startClaimedAhead(const std::string& job, std::time_t due,
                                    std::int64_t nowMs) {
  const auto found = ahead_.find(job);
  if (found == ahead_.end()) return false;
  Ahead ahead = std::move(found->second);
  ahead_.erase(found);
  if (ahead.due != due) {
    writer().settle(std::move(ahead.claims), ahead.index, std::nullopt);
    return false;
  }
  writer().waitFor(*ahead.claims);
  const Claim& claim = ahead.claims->claims[ahead.index];
  // Not recorded ahead: the claim now reports why, as it always did.
  if (claim.status != ClaimStatus::Claimed) return false;
  RunTicket ticket = claim.ticket;
  ticket.startMs = nowMs;
  tickets_[job].emplace(std::move(ticket));
  return true;
}

Admission RunRecorder::admitClaim(const Claim& claim, const std::string& job,
                                  std::time_t due, bool& reached) {
  switch (claim.status) {
    case ClaimStatus::Claimed:
    case ClaimStatus::Unrecorded:
      if (claim.status == ClaimStatus::Unrecorded) {
        failed(Failure::Write, claim.message);
      }
      tickets_[job].emplace(claim.ticket);
      reached = true;
      return Admission::Start;
    case ClaimStatus::Taken:
      logger_.debug("Job '" + job + "' due at " +
                    timeutil::formatDateTime(due) +
                    " is not run here: " + claim.message);
      reached = true;
      return Admission::Drop;
    case ClaimStatus::Overlap:
      logger_.warn("Job '" + job +
                   "' is still running; skipped the run due at " +
                   timeutil::formatDateTime(due));
      reached = true;
      return Admission::Drop;
    case ClaimStatus::Elsewhere:
      // The common case on a fleet, every second for most jobs.
      reached = true;
      return Admission::Drop;
    case ClaimStatus::Busy:
      logger_.debug("Job '" + job + "' due at " +
                    timeutil::formatDateTime(due) +
                    " is asked for again: " + claim.message);
      reached = true;
      return Admission::Retry;
    case ClaimStatus::Unavailable:
      failed(Failure::Claim, claim.message);
      return Admission::Retry;
  }
  return Admission::Drop;
}

std::vector<Admission> RunRecorder::admitShared(
    const std::vector<DueStart>& runs) {
  const std::int64_t nowMs = systemMillis();
  std::vector<Admission> answers(runs.size(), Admission::Wait);
  bool reached = false;
  std::vector<DueRun> fresh;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::string job(runs[i].jobName);
    if (std::optional<ClaimWorker::Answer> got = claims_->take(job)) {
      if (got->dueSecond == runs[i].due) {
        // Another host owns it. A host that died in the moment of the
        // claims has neither claimed it nor given it up yet: one more look
        // after a short grace, when the fleet knows it is gone. A job
        // another host's claim held locked (as while a host comes) is
        // looked at again the same way: asked for next second instead, its
        // next due second would fold into this one and go unclaimed.
        if ((got->claim.status == ClaimStatus::Elsewhere ||
             got->claim.status == ClaimStatus::Busy) &&
            secondLook_.insert(job).second) {
          lookAgain_.push_back({std::move(job), runs[i].due, nowMs});
          continue;
        }
        secondLook_.erase(job);
        answers[i] = admitClaim(got->claim, job, runs[i].due, reached);
        // The run starts now, whenever the answer came.
        if (answers[i] == Admission::Start) tickets_[job]->startMs = nowMs;
        continue;
      }
      // An answer for another second (a clock step): not this run's.
      if (got->claim.shouldRun() && got->claim.ticket.id != 0) {
        claims_->drop({got->claim.ticket.id});
      }
    }
    if (claims_->waiting(job)) continue;
    fresh.push_back({std::move(job), runs[i].due, nowMs});
  }
  if (!fresh.empty()) claims_->send(std::move(fresh));
  if (!lookAgain_.empty() && !graceTimer_->active()) {
    graceTimer_->start(kSecondLookGrace);
  }
  if (reached) worked(Failure::Claim);
  return answers;
}

std::vector<Admission> RunRecorder::admit(const std::vector<DueStart>& runs) {
  if (claims_) return admitShared(runs);
  const std::int64_t nowMs = systemMillis();
  std::vector<Admission> answers(runs.size(), Admission::Drop);
  bool reached = false;
  // Runs claimed ahead start at once; the others are claimed now.
  std::vector<std::size_t> asked;
  std::vector<DueRun> due;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::string job(runs[i].jobName);
    if (startClaimedAhead(job, runs[i].due, nowMs)) {
      answers[i] = Admission::Start;
      reached = true;
      continue;
    }
    asked.push_back(i);
    due.push_back({std::move(job), runs[i].due, nowMs});
  }
  std::vector<Claim> claims;
  if (!due.empty()) claims = ledger_.claimRuns(due);
  for (std::size_t k = 0; k < claims.size() && k < asked.size(); ++k) {
    const std::size_t i = asked[k];
    answers[i] = admitClaim(claims[k], due[k].job, runs[i].due, reached);
  }
  if (reached) worked(Failure::Claim);
  return answers;
}

void RunRecorder::runStarted(const RunStarted& run) {
  // A due run's first attempt: its claim recorded the start already. The
  // rest are made by this host without a claim (a later attempt is for the
  // due second this host claimed).
  if (!run.manual && run.attempt == 1) return;
  const std::int64_t startMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          run.started.time_since_epoch())
          .count();
  const Claim claim =
      run.manual && run.attempt == 1
          ? ledger_.recordManualRun(run.jobName, startMs)
          : ledger_.recordAttempt(run.jobName, run.due, run.manual, run.attempt,
                                  startMs);
  if (claim.status == ClaimStatus::Unrecorded) {
    failed(Failure::Write, claim.message);
  }
  tickets_[run.jobName].emplace(claim.ticket);
}

void RunRecorder::runFinished(const RunFinished& run) {
  if (run.outcome == RunOutcome::Skipped) {
    const auto found = ahead_.find(run.jobName);
    if (found != ahead_.end() && found->second.due == run.due) {
      writer().settle(std::move(found->second.claims), found->second.index,
                      systemMillis());
      ahead_.erase(found);
      return;
    }
    if (ledger_.writesBehind() || onCallersThread_) {
      check(ledger_.recordSkipped(run.jobName, run.due, systemMillis()));
    } else {
      writer().skipped(std::string(run.jobName), run.due, systemMillis());
    }
    return;
  }
  const auto found = tickets_.find(run.jobName);
  // Started without a claim.
  if (found == tickets_.end() || !found->second) return;
  // Over here and now, whenever its end reaches the ledger.
  if (found->second->id != 0) ledger_.released(found->second->id);
  FinishedRun finished{
      std::move(*found->second),
      {systemMillis(), run.outcome, run.durationSeconds, run.errorMessage}};
  found->second.reset();
  // Queued by the ledger itself: no need for a second queue.
  if (ledger_.writesBehind() || onCallersThread_) {
    check(ledger_.finishRun(std::move(finished)));
  } else {
    writer().finish(std::move(finished));
  }
}

void RunRecorder::flush() {
  if (writer_) writer_->flush();
  ledger_.flush();
}

void RunRecorder::startMaintenance(std::size_t keep) {
  check(ledger_.prune(keep));
  // The PostgreSQL ledger beats on a thread of its own.
  if (!ledger_.shared()) startWriter(kRetryEvery);
}

void RunRecorder::check(const WriteResult& result) {
  if (result.ok) {
    worked(Failure::Write);
  } else {
    failed(Failure::Write, result.message);
  }
}

void RunRecorder::failed(Failure kind, const std::string& message) {
  std::lock_guard lock(failuresMutex_);
  FailureState& state = failures_[static_cast<int>(kind)];
  const std::int64_t nowMs = systemMillis();
  if (state.sinceMs == 0) state.sinceMs = nowMs;
  failing_[static_cast<int>(kind)].store(true, std::memory_order_release);
  state.message = message;
  ++errors_;
  if (state.lastLoggedMs != 0 &&
      nowMs - state.lastLoggedMs < kFailureLogEveryMs) {
    return;
  }
  state.lastLoggedMs = nowMs;
  if (kind == Failure::Claim) {
    logger_.error("No run starts while the ledger cannot be reached: " +
                  message);
  } else {
    logger_.error(message + " (runs go on)");
  }
  // A line logged off the loop's thread may wait for a slow console; the
  // loop's next turn looks after it.
  loop_.wake();
}

RunRecorder::Health RunRecorder::health() const {
  Health health;
  {
    std::lock_guard lock(failuresMutex_);
    health.errors = errors_;
    for (const FailureState& state : failures_) {
      if (state.sinceMs != 0) health.failure = state.message;
    }
  }
  if (writer_) health.pendingWrites = writer_->pending();
  return health;
}

void RunRecorder::worked(Failure kind) {
  // Every run's write says it worked: while nothing fails, no lock.
  if (!failing_[static_cast<int>(kind)].load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard lock(failuresMutex_);
  FailureState& state = failures_[static_cast<int>(kind)];
  if (state.sinceMs == 0) return;
  failing_[static_cast<int>(kind)].store(false, std::memory_order_release);
  const double seconds =
      static_cast<double>(systemMillis() - state.sinceMs) / 1000.0;
  logger_.info(std::string(kind == Failure::Claim
                               ? "Claiming runs again"
                               : "Ledger writes work again") +
               " after " + timeutil::formatDuration(seconds));
  state = {};
  loop_.wake();
}

void RunRecorder::warnAboutDefinition(const Job& job,
                                      const JobDefinition& other) {
  if (!warnedDefinitions_.insert(job.name).second) return;
  logger_.warn(
      "Job '" + job.name + "' is defined differently by another host (" +
      definitionText(other) + "; here " + definitionText(definitionOf(job)) +
      "); claims still go by name");
}
