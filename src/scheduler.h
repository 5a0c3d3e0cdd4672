// The loop of scheduler mode and the passes of the one-shot modes: starts
// due jobs on the event loop, never two runs of one job at once, and ends
// every run within the stop grace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock_watch.h"
#include "jobs.h"
#include "lua_runner.h"
#include "run_events.h"

class EventLoop;
class LoopTimer;
class Logger;

/// Told about the loop's own state, for a service manager; on the loop's
/// thread.
class LoopListener {
 public:
  virtual ~LoopListener() = default;
  /// The loop has begun: after "Scheduler started", before the first turn.
  virtual void running() {}
  /// A reload is about to read the jobs file.
  virtual void reloading() {}
  /// The reload has ended, with the jobs file loaded or the previous jobs
  /// kept; `line` is what it logged.
  virtual void reloaded(std::string_view /*line*/) {}
  /// Once, when a stop was requested, before the running runs' grace.
  virtual void stopping() {}
};

/// A due run the pass is about to start: the job and the due second it
/// was scheduled for (the first one, when earlier tries were refused).
struct DueStart {
  std::string_view jobName;
  std::time_t due = 0;
};

/// What a gate says of one due run.
enum class Admission {
  Start,  // start it now
  Drop,   // do not run it; schedule the job's next due time
  Retry,  // not now: ask again next second for the same due time
  Wait,   // not answered yet: asked again when the gate calls its wake
};

/// Decides, right before a pass starts its due runs, which of them may
/// start (a claim in a shared ledger, for one). Called on the loop's
/// thread with the runs in file order; answers one Admission per run.
class RunGate {
 public:
  virtual ~RunGate() = default;
  virtual std::vector<Admission> admit(const std::vector<DueStart>& runs) = 0;
  /// Told shortly before second `due` of the runs due then, so that it can
  /// get ready for them; admit() is still asked at that second. Called
  /// again when the set or the second changes (a reload, a clock step).
  virtual void prepare(std::time_t /*due*/,
                       const std::vector<DueStart>& /*runs*/) {}
  /// A gate that answers Wait calls `wake` on the loop's thread once it
  /// has answers; the runs it kept waiting are asked for again then, with
  /// the due seconds they were first asked for.
  virtual void setWake(std::function<void()> /*wake*/) {}
  /// Once, when a stop was requested: no run will be asked for again.
  virtual void stopping() {}
};

class Scheduler {
 public:
  /// Runs go through `runner`, on its loop; all three must outlive the
  /// scheduler.
  Scheduler(CronJobs& jobs, LuaRunner& runner, Logger& logger);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  /// Runs the loop until a stop is requested and every run has ended.
  void run();
  /// One pass at the current time; waits for the runs it started.
  ExecutionReport runOnce();
  /// One pass at `now`: starts every job due by then, in file order, and
  /// waits for those runs.
  ExecutionReport runDue(std::time_t now);
  /// Runs `job` now, whatever its schedule and state, honouring its time
  /// limit, retries, failure hook and stop requests; waits for all of them
  /// and logs each attempt's outcome. Returns the last attempt's result.
  ScriptResult runJob(const Job& job);

  /// Callable from any thread.
  void stop();
  /// Callable from any thread; honoured on the loop's next turn.
  void requestReload();
  bool stopRequested() const;
  bool reloadRequested() const;
  /// Grace for running runs at a stop; 0 cuts them short at once.
  void setStopGrace(double seconds);

  /// Interrupt, quit, hang-up and termination only request a stop; a reader
  /// of standard output that goes away no longer kills the process.
  static void installSignalHandlers();

  // Seams for the code that builds on the loop.

  /// Told about every run's start and end; must outlive the scheduler.
  void addObserver(RunObserver& observer);
  /// One listener at most; null for none. Must outlive the scheduler.
  void setListener(LoopListener* listener);
  /// The loop the runs live on: add timers, watches and posted tasks here.
  EventLoop& loop();
  /// Schedules every enabled job from `from` (a clock step) and rebuilds
  /// the index of next runs.
  void rescheduleFrom(std::time_t from);
  /// Call after the store's jobs were replaced or changed (a reload): the
  /// index of next runs is rebuilt from the jobs' nextRun fields. Runs of
  /// removed jobs finish; they start no more.
  void jobsChanged();
  /// Whether a run of the job named so is going on, or waits to be tried
  /// again.
  bool isRunning(std::string_view jobName) const;

  /// What the retries and failure hooks of one job have done since start.
  struct JobCounts {
    std::uint64_t retries = 0;       // attempts after a failed one
    std::uint64_t hookRuns = 0;      // its onFailure job started for it
    std::uint64_t hookFailures = 0;  // of those, the ones that failed
  };
  /// Null for a job that has had no retry and no hook run.
  const JobCounts* counts(std::string_view jobName) const;
  /// Asked before every due run starts; must outlive the scheduler. The
  /// job's own overlap rule applies first: a gate never sees a job that is
  /// still running here. With `catchUpSeconds` > 0, a pass that came late
  /// by at most that much, and whose gate answered, goes on to the due
  /// times it passed over instead of folding them into one run: in a fleet
  /// a stall of the shared database makes every host late at once, and a
  /// due time every host folded would run nowhere.
  void setRunGate(RunGate& gate, std::time_t catchUpSeconds = 0);
  /// Called with the current time when run() begins and after every
  /// reload, before the index is rebuilt: may move the jobs' next runs
  /// (a catch-up).
  void setJobsLoadedHook(std::function<void(std::time_t now)> hook);

  /// What the loop has done since it was made; read on the loop's thread.
  struct Counters {
    std::uint64_t reloadsOk = 0;
    std::uint64_t reloadsFailed = 0;
    std::uint64_t clockSteps = 0;  // either way
  };
  const Counters& counters() const { return counters_; }

 private:
  // A job's place in the index: next run, then position in the file.
  using Entry = std::pair<std::time_t, std::size_t>;

  void handleReload();
  /// Acts on stop and reload requests; true when the loop may end.
  bool serviceRequests();
  void pass();
  void startDue(std::time_t now);
  void startAdmitted(const std::vector<std::size_t>& due, std::time_t now);
  void startRun(Job& job, std::time_t now, std::time_t scheduleFrom);
  // The gate has answers for runs it kept waiting.
  void gateAnswered();
  /// What a run of `job` is given: its limit, env and folder.
  LuaRunner::RunLimits runLimits(const Job& job) const;
  void notifyJobsLoaded();

  // One attempt of a run: which job, the due second it is for, and where
  // the job was in the list when it started.
  struct AttemptOf {
    std::string name;
    std::size_t index = 0;
    std::time_t due = 0;
    std::time_t passTime = 0;  // the job's last run, once it ends
    timeutil::TimePoint firstStarted;
    std::uint32_t attempt = 1;
    bool manual = false;  // --run
  };
  void launch(const Job& job, AttemptOf attempt);
  void finished(const AttemptOf& attempt, const ScriptResult& result);
  Job* findJob(const std::string& name, std::size_t index);
  void retryNow(const std::string& name);
  /// A stop: attempts waiting for their delay are not made.
  void cancelPendingAttempts();
  void startHook(const Job& failed, const AttemptOf& attempt,
                 const ScriptResult& result);
  void runHook(const std::string& hookName,
               std::shared_ptr<const RunFailure> failure);
  void hookFinished(const std::string& hookName, std::time_t startSecond,
                    const std::shared_ptr<const RunFailure>& failure,
                    const ScriptResult& result);
  void startWaitingHooks(const std::string& jobName);
  void push(std::size_t index);
  void armTimer();
  // Tells the gate of the runs due at `due`, shortly before it.
  void armPrepare(std::time_t due);
  void prepareGate(std::time_t due);
  // The wall clock and the second a run sees.
  void clockNotice();
  void checkClock();
  void warnIfFolded(const Job& job, std::time_t now);

  CronJobs& jobs_;
  LuaRunner& runner_;
  Logger& logger_;
  std::atomic<bool> stopFlag_{false};
  double stopGraceSeconds_ = kDefaultStopGraceSeconds;
  bool stopping_ = false;
  bool looping_ = false;  // inside run(): the pass timer follows the index
  std::size_t cutShort_ = 0;

  std::vector<Entry> heap_;  // a min-heap; stale entries are dropped lazily
  std::unordered_map<std::string_view, std::size_t> byName_;
  std::unordered_map<std::string, std::time_t> running_;  // name -> due
  // Nodes of ended runs for the next ones: a run then allocates nothing
  // for its place in running_.
  std::vector<decltype(running_)::node_type> spareRunning_;
  static constexpr std::size_t kSpareRunning = 64;
  std::unique_ptr<LoopTimer> passTimer_;
  std::unique_ptr<LoopTimer> prepareTimer_;
  std::time_t prepareFor_ = 0;
  std::vector<RunObserver*> observers_;
  LoopListener* listener_ = nullptr;
  std::unique_ptr<ClockWatch> clock_;  // inside run() only
  FoldCounter folds_;
  // When each job's last "folded" warning was given.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point>
      foldWarned_;
  RunGate* gate_ = nullptr;
  std::time_t catchUpSeconds_ = 0;
  // Due seconds the gate asked to retry, by job: kept until it answers.
  std::unordered_map<std::string, std::time_t> retryDue_;
  // Due seconds the gate is still deciding on, by job; out of the index
  // meanwhile.
  std::unordered_map<std::string, std::time_t> waitingDue_;
  std::time_t waitingSince_ = 0;  // the pass time that asked
  std::function<void(std::time_t)> jobsLoaded_;
  ExecutionReport* report_ = nullptr;  // counts finished runs of runDue
  Counters counters_;

  // Runs that failed and wait for their next attempt, by job; the job
  // stays in running_ meanwhile, so that no due run overlaps them.
  struct PendingAttempt {
    AttemptOf next;
    std::unique_ptr<LoopTimer> timer;
  };
  std::unordered_map<std::string, PendingAttempt> pending_;
  std::unordered_map<std::string, JobCounts> counts_;
  // Hooks whose job was running when they were due: started when it ends.
  struct WaitingHook {
    std::string hookName;
    std::shared_ptr<const RunFailure> failure;
  };
  std::vector<WaitingHook> waitingHooks_;
  std::optional<ScriptResult>* manualResult_ = nullptr;  // runJob's
  // The attempts whose runs are going on, by the slot their run's callback
  // names (a callback that held the attempt would be allocated per run),
  // and the slots free for the next.
  std::vector<AttemptOf> attempts_;
  std::vector<std::uint32_t> freeAttempts_;
};
