// What the scheduler is doing, as the HTTP endpoint shows it: counts and
// last outcomes of every job, kept on the loop's thread, and the snapshot of
// them that the loop hands to the HTTP thread.
//
// Threads: the board is made and fed on the loop's thread (it observes the
// runs there). The HTTP thread never reads the live counts: it asks for a
// snapshot, the loop builds one at its next turn and swaps it in under a
// short lock, and the HTTP thread renders from that immutable copy. The
// loop never waits for a reader; a reader waits at most `wait` for the loop
// and otherwise takes the last snapshot there is. A replaced snapshot that
// no reader holds goes back to the loop, which fills it again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jobs.h"
#include "run_events.h"

class EventLoop;
class LoopTimer;
class RunRecorder;
class Scheduler;

/// The run outcomes a job's runs are counted by; the index of each in
/// JobStatus::runs.
inline constexpr std::array<RunOutcome, 4> kCountedOutcomes = {
    RunOutcome::Ok, RunOutcome::Failed, RunOutcome::TimedOut,
    RunOutcome::CutShort};

/// What one job's runs did since this process started, and where its
/// schedule stands.
struct JobStatus {
  std::time_t nextRun = 0;  // 0 or less: not scheduled
  bool enabled = true;
  std::array<std::uint64_t, kCountedOutcomes.size()> runs{};
  std::uint64_t skipped = 0;
  std::uint64_t retries = 0;
  // Seconds since the epoch, with milliseconds.
  std::optional<double> lastStartSeconds;    // the latest run that started
  std::optional<double> lastSuccessSeconds;  // the end of the latest ok run
  std::optional<double> runningSinceSeconds;
  std::time_t runningDue = 0;
  // The latest run that ended.
  std::time_t lastDue = 0;
  std::optional<double> lastEndSeconds;
  std::optional<RunOutcome> lastOutcome;
  std::optional<double> lastDurationSeconds;
  std::string lastError;
  std::uint32_t failuresLastDay = 0;  // whole hours: see kFailureBuckets
};

/// Upper bounds of the start-lateness histogram, in seconds.
inline constexpr std::array<double, 12> kLatenessBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 60.0};

struct LatenessHistogram {
  // counts[i]: starts late by at most kLatenessBuckets[i] (not cumulative);
  // the last entry counts the rest.
  std::array<std::uint64_t, kLatenessBuckets.size() + 1> counts{};
  double sumSeconds = 0.0;
  std::uint64_t count = 0;

  void observe(double seconds);
};

struct SchedulerStatus {
  std::uint64_t runsStarted = 0;
  LatenessHistogram lateness;
  std::uint64_t reloadsOk = 0;
  std::uint64_t reloadsFailed = 0;
  std::uint64_t clockSteps = 0;
  bool stopping = false;
  // The ledger, when there is one.
  bool ledger = false;
  std::uint64_t ledgerErrors = 0;
  std::uint64_t ledgerPendingWrites = 0;
  std::string ledgerFailure;  // empty while its writes work
};

struct StatusSnapshot {
  std::chrono::steady_clock::time_point madeAt;
  double madeAtSeconds = 0.0;  // the wall clock then
  /// The jobs as loaded, in file order, shared by the snapshots of one
  /// load: their nextRun and enabled are those of the load; the status
  /// has the current ones.
  std::shared_ptr<const std::vector<Job>> jobs;
  std::vector<JobStatus> status;  // status[i] is that of (*jobs)[i]
  SchedulerStatus scheduler;

  /// The jobs with their current next runs and enabled flags.
  std::vector<Job> currentJobs() const;
};

class StatusBoard final : public RunObserver {
 public:
  /// Failures of the last day are counted in hourly buckets: a job failing
  /// every second costs no more than one failing once a day.
  static constexpr std::size_t kFailureBuckets = 24;

  /// Observes `scheduler` (add it with addObserver) and reads `jobs` and
  /// `recorder` (null without a ledger) on the loop's thread. All must
  /// outlive the board, which is made and destroyed on the loop's thread.
  StatusBoard(EventLoop& loop, Scheduler& scheduler, const CronJobs& jobs,
              const RunRecorder* recorder);
  ~StatusBoard() override;
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // RunObserver, on the loop's thread.
  void runStarted(const RunStarted& run) override;
  void runFinished(const RunFinished& run) override;

  /// Any thread but the loop's: a snapshot no older than `fresh`, built by
  /// the loop when the last one is older; waits at most `wait` for it and
  /// returns the latest there is then (null before the first).
  std::shared_ptr<const StatusSnapshot> snapshot(
      std::chrono::milliseconds fresh, std::chrono::milliseconds wait);

  /// Any thread: how long ago the loop last turned (its heartbeat timer
  /// ticks every kBeatInterval while the loop is free).
  std::chrono::milliseconds sinceLastTurn() const;
  static constexpr std::chrono::milliseconds kBeatInterval{500};

  /// On the loop's thread: builds and publishes a snapshot now.
  void publish();

  /// The wall clock, in seconds since the epoch, that stamps ends and
  /// counts the last day's failures; tests move it.
  void setClock(std::function<double()> clock);

 private:
  // What the board keeps of one job, in a flat array by the job's place in
  // the store's list: a pass touches one small entry per run and looks up
  // nothing by name. No strings, no optionals: NaN stands for a time not
  // known yet.
  struct Counts {
    std::array<std::uint64_t, kCountedOutcomes.size()> runs{};
    std::uint64_t skipped = 0;
    std::uint64_t retries = 0;
    double lastStart;
    double lastSuccess;
    double runningSince;
    double lastEnd;
    double lastDuration;
    std::time_t runningDue = 0;
    std::time_t lastDue = 0;
    RunOutcome lastOutcome = RunOutcome::Ok;
    bool ended = false;     // lastOutcome and the rest of the last run hold
    bool hasError = false;  // the cold entry holds the last run's error
    Counts();
  };
  // What few jobs need: the latest error's first line and the failures of
  // the last day.
  struct Cold {
    std::string lastError;
    // Failures per hour since the epoch: bucket h % 24 holds hour h.
    // Made at the first failure.
    struct FailureHours {
      std::array<std::uint32_t, kFailureBuckets> counts{};
      std::array<std::int64_t, kFailureBuckets> hours{};
    };
    std::unique_ptr<FailureHours> failures;
  };

  // The entry of the job named `job`, which stood at `hint` in the store's
  // list when its run started; follows a load first.
  std::size_t slot(const std::string& job, std::size_t hint);
  // After a load: each job's entry moves to the job's new place; those of
  // jobs that are gone go too, unless a run is still on.
  void followLoad();
  // On a reader's thread: hands `retired` back to the loop to fill again
  // when nobody else holds it.
  void recycle(std::shared_ptr<const StatusSnapshot> retired);
  void beat();

  EventLoop& loop_;
  Scheduler& scheduler_;
  const CronJobs& jobs_;
  const RunRecorder* recorder_;
  std::function<double()> clock_;
  // counts_[i] and cold_[i] belong to jobs_.jobs()[i] for i below the
  // store's size; after them come the gone jobs whose runs are still on.
  std::vector<Counts> counts_;
  std::vector<Cold> cold_;
  std::vector<std::string> names_;  // of each entry
  std::size_t live_ = 0;            // the entries of the store's jobs
  std::uint64_t countsGeneration_ = 0;
  bool counted_ = false;  // counts_ follows the store since its first use
  // The entries by name, made when a run comes without a good hint; views
  // of names_, made again whenever names_ changes.
  std::unordered_map<std::string_view, std::size_t> byName_;
  bool indexed_ = false;
  // The definitions of the last load that a snapshot was made of, shared
  // by the snapshots until the next load.
  std::shared_ptr<const std::vector<Job>> definitions_;
  std::uint64_t definitionsGeneration_ = 0;
  std::uint64_t runsStarted_ = 0;
  LatenessHistogram lateness_;
  std::unique_ptr<LoopTimer> beat_;
  std::atomic<std::int64_t> lastBeatMs_;  // steady clock
  // Posted tasks hold a weak reference: the board may be gone by the time
  // the loop runs them.
  std::shared_ptr<StatusBoard*> self_;

  std::mutex mutex_;
  std::condition_variable published_;
  std::shared_ptr<const StatusSnapshot> latest_;
  // The snapshot replaced last, let go of by a reader rather than the
  // loop: freed, or handed back as the spare the loop fills next.
  std::shared_ptr<const StatusSnapshot> retired_;
  std::shared_ptr<StatusSnapshot> spare_;
  bool requested_ = false;
};
