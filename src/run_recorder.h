// Ties the scheduler to the run ledger: records every run's start, end and
// skips, claims due runs before they start, and decides catch-up and the
// ledger's --once from what the ledger knows of each job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "claim_worker.h"
#include "ledger.h"
#include "ledger_writer.h"
#include "run_events.h"
#include "scheduler.h"

class CronJobs;
class EventLoop;
class LoopTimer;
class Logger;
struct Job;
struct ScriptResult;

/// The latest due time of `job` in (since, now], or nullopt when there is
/// none (or its schedule cannot be searched).
std::optional<std::time_t> latestDueBetween(const Job& job, std::time_t since,
                                            std::time_t now);

class RunRecorder final : public RunObserver, public RunGate {
 public:
  /// What a load of the jobs makes due from the ledger.
  enum class Missed {
    CatchUp,  // scheduler mode: jobs with catchUp, with the warning
    Once,     // --once: every job the ledger has seen, quietly
  };

  /// `ledger`, `jobs`, `logger` and `loop` must outlive the recorder. On a
  /// ledger of one host the claims are written on the caller's (the
  /// loop's) thread before their runs start; a shared ledger's by a claim
  /// worker, whose answers come on a later turn, each claim given
  /// `claimTimeout`. The ends and skips go to a writer thread of the
  /// recorder's, started at the first of them, in batches. The destructor
  /// writes what is left.
  RunRecorder(
      Ledger& ledger, CronJobs& jobs, Logger& logger, EventLoop& loop,
      std::chrono::milliseconds claimTimeout = std::chrono::milliseconds(2000));
  ~RunRecorder() override;
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  /// Notes every job in the ledger (warning once about another host's
  /// definition) and sets the next run of each job that `missed` makes due
  /// to its latest missed due time. The caller rebuilds the scheduler's
  /// index (Scheduler::jobsChanged) when it calls this itself.
  void jobsLoaded(std::time_t now, Missed missed);

  // RunGate: on a ledger of one host, claims a second's runs ahead of it
  // on the writer thread, so that at the second they start at once; the
  // rest, and every claim of a shared ledger, in one batch at the second.
  void prepare(std::time_t due, const std::vector<DueStart>& runs) override;
  std::vector<Admission> admit(const std::vector<DueStart>& runs) override;
  void setWake(std::function<void()> wake) override;
  void stopping() override;
  // RunObserver: records ends and the scheduler's own skips, and the
  // starts of runs asked for (--run, hooks) and of later attempts.
  void runStarted(const RunStarted& run) override;
  void runFinished(const RunFinished& run) override;

  /// For a process that records a run and ends (--run): each end and skip
  /// is written on the caller's thread as it comes, and no writer thread
  /// is started for them. Call it before the first run.
  void writeOnCallersThread();

  /// Returns once the ends and skips recorded so far are written.
  void flush();
  /// Prunes to `keep` runs per job and, on a ledger of one host, retries
  /// pending writes every few seconds.
  void startMaintenance(std::size_t keep);

  /// For the status endpoint; any thread.
  struct Health {
    std::uint64_t errors = 0;         // failed writes and claims so far
    std::uint64_t pendingWrites = 0;  // ends and skips not written yet
    std::string failure;              // the latest failure while it lasts
  };
  Health health() const;

 private:
  // Logs a failed write at Error, at most once a minute per kind, and a
  // line when that kind works again.
  enum class Failure { Write, Claim };
  void failed(Failure kind, const std::string& message);
  void worked(Failure kind);
  void check(const WriteResult& result);
  void warnAboutDefinition(const Job& job, const JobDefinition& other);

  // A run whose claim was made ahead of its second: true when the claim
  // was granted and the run may start. A claim made ahead for another
  // second is settled.
  bool startClaimedAhead(const std::string& job, std::time_t due,
                         std::int64_t nowMs);
  // What a claim made at the second answers; `reached` is set when the
  // ledger answered at all.
  Admission admitClaim(const Claim& claim, const std::string& job,
                       std::time_t due, bool& reached);
  // The writer, started at its first use.
  LedgerWriter& writer();
  void startWriter(std::chrono::milliseconds retryEvery);
  // Has the writer remove the rows of every claim made ahead.
  void dropAhead();

  // A fleet's claims: handed to the claim worker, answered on a later turn.
  std::vector<Admission> admitShared(const std::vector<DueStart>& runs);

  // A claim made ahead, by job: entry `index` of `claims`.
  struct Ahead {
    std::time_t due = 0;
    std::shared_ptr<LedgerWriter::Ahead> claims;
    std::size_t index = 0;
  };

  Ledger& ledger_;
  CronJobs& jobs_;
  Logger& logger_;
  EventLoop& loop_;
  // Job -> its run going; a job's place is kept between its runs, so that
  // a run costs no allocation here.
  std::unordered_map<std::string, std::optional<RunTicket>> tickets_;
  std::unordered_map<std::string, Ahead> ahead_;
  std::unordered_set<std::string> warnedDefinitions_;
  struct FailureState {
    std::int64_t lastLoggedMs = 0;
    std::int64_t sinceMs = 0;  // 0: working
    std::string message;       // while failing
  };
  // The writer thread reports its results too.
  mutable std::mutex failuresMutex_;
  FailureState failures_[2];
  std::atomic<bool> failing_[2] = {false, false};  // sinceMs != 0, for worked()
  std::uint64_t errors_ = 0;
  std::unique_ptr<LedgerWriter> writer_;
  bool onCallersThread_ = false;
  std::function<void()> wake_;
  std::unique_ptr<ClaimWorker> claims_;  // a shared ledger only
  // Jobs another host owns, asked for once more after a grace.
  std::unordered_set<std::string> secondLook_;
  std::vector<DueRun> lookAgain_;
  std::unique_ptr<LoopTimer> graceTimer_;
};
