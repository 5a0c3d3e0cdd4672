// The run ledger: every run recorded on SQLite (one host) or PostgreSQL (a
// fleet), with the claims that make a fleet run each due second once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_events.h"

/// The inverse of runOutcomeName. Running and Lost are never written by a
/// caller: Running is a row without an end, Lost one whose process is gone.
std::optional<RunOutcome> outcomeFromText(std::string_view text);

/// Milliseconds since the epoch.
using LedgerClock = std::function<std::int64_t()>;
std::int64_t systemMillis();

struct LedgerOptions {
  /// A file path (SQLite), a postgresql:// or postgres:// URI, or a libpq
  /// key=value connection string (PostgreSQL).
  std::string target{"tickwork.db"};
  std::size_t keep = 1000;           // runs kept per job
  double claimWindowSeconds = 5.0;   // clock skew the fleet tolerates
  double leaseSeconds = 30.0;        // silence before a host's runs are lost
  double claimTimeoutSeconds = 2.0;  // a claim unanswered this long: no run
  std::string hostName;              // empty: gethostname()
  std::int64_t pid = 0;              // 0: getpid()
  std::string version;               // shown by --hosts
  /// Every stamp, lease and backoff decision reads this clock.
  LedgerClock clock = systemMillis;
  /// PostgreSQL: each job goes to one owner among the live hosts, the
  /// others leave it alone. Off, every host claims every job and the
  /// claim alone decides (as while hosts come and go).
  bool shareJobs = true;
  /// PostgreSQL: a thread of the ledger's own sends the heartbeat. Tests
  /// turn it off and call heartbeat() with their own clock.
  bool heartbeatThread = true;
  /// SQLite: held by this process alone (a scheduler, --once): a second
  /// holder is refused, claims are answered at once, and every write is
  /// made by a thread of the ledger's own. PostgreSQL ignores it.
  bool exclusive = false;
  /// SQLite: the process records a run or two and ends (--run): opening
  /// leaves the upkeep (pruning, marking lost runs) to every 64th run of
  /// the file. PostgreSQL ignores it.
  bool shortLived = false;
  /// Told, from the ledger's own thread, of what it finds there (a file
  /// deleted under it, records it could not write at the end), one line of
  /// text for a Warn line; must outlive the ledger. Empty: not told.
  std::function<void(const std::string&)> warn;
};

/// `options` with the host name and pid filled in where they were left
/// empty.
LedgerOptions withProcessIdentity(LedgerOptions options);

/// A run the ledger knows of, handed back to finishRun; its end writes
/// `startMs` too, the real start of a run claimed ahead. `id` is 0 when the
/// start could not be recorded; finishRun then writes the whole row.
struct RunTicket {
  std::int64_t id = 0;
  std::string job;
  std::int64_t dueSecond = 0;  // for a manual run, the start second
  std::int64_t startMs = 0;
  bool manual = false;   // --run, not a due time
  bool granted = false;  // the claim said to run it; only these finish
  // Of a run that failed and is tried again: 1 for the first try, the only
  // one a claim is made for.
  std::uint32_t attempt = 1;
};

/// A due time about to be run, as the scheduler hands it to a claim.
struct DueRun {
  std::string job;
  std::int64_t dueSecond = 0;
  std::int64_t startMs = 0;
};

enum class ClaimStatus {
  Claimed,      // run it; the start is recorded
  Unrecorded,   // run it; the start could not be recorded (see message)
  Taken,        // another host has it, or the fleet is past it: do not run
  Overlap,      // the previous run is still going on a live host: do not
                // run; the skip is recorded
  Unavailable,  // the fleet's ledger cannot be reached: do not run
  Busy,         // another host's claim of the job is still open: ask again
  Elsewhere,    // another live host owns the job: do not run
};

struct Claim {
  ClaimStatus status = ClaimStatus::Unavailable;
  RunTicket ticket;
  std::string message;  // why, for every status but Claimed

  bool shouldRun() const {
    return status == ClaimStatus::Claimed || status == ClaimStatus::Unrecorded;
  }
};

struct RunEnd {
  std::int64_t endMs = 0;
  RunOutcome outcome = RunOutcome::Ok;
  double durationSeconds = 0.0;
  std::string error;  // only its first line is kept
};

struct FinishedRun {
  RunTicket ticket;
  RunEnd end;
};

/// The result of a write that must never stop the runs.
struct WriteResult {
  bool ok = true;
  std::string message;  // the failure, fit for an Error line
};

/// What a job is, as far as hosts of a fleet must agree on it.
struct JobDefinition {
  std::string name;
  std::string cron;
  std::string script;
  double timeoutSeconds = 0.0;  // 0: none

  bool operator==(const JobDefinition&) const = default;
};

/// What the ledger knows of one job.
struct JobState {
  bool seen = false;  // recorded before; a new job must not catch up at once
  std::optional<std::int64_t> lastDueSecond;  // latest due second recorded
  std::optional<std::int64_t> firstSeenMs;    // when it was first noted
  /// Set when another host of the fleet defines the job differently.
  std::optional<JobDefinition> otherDefinition;
};

struct JobNote {
  WriteResult result;
  JobState before;
};

/// One row of --history.
struct RunRecord {
  std::int64_t id = 0;
  std::string job;
  std::int64_t dueSecond = 0;
  bool manual = false;
  std::string host;
  std::int64_t pid = 0;
  std::int64_t startMs = 0;
  std::optional<std::int64_t> endMs;
  RunOutcome outcome = RunOutcome::Running;
  std::optional<double> durationSeconds;
  std::string error;
  std::uint32_t attempt = 1;
};

enum class HostState {
  Live,     // heard from within the lease, its session there
  Stopped,  // it exited cleanly
  Lapsed,   // silent past the lease: hung, or cut off from the database
  Lost,     // its session ended without a clean stop: killed or crashed
};

/// "live", "stopped", "lapsed", "lost".
std::string_view hostStateName(HostState state);
/// The inverse of hostStateName; Lapsed for any other text.
HostState hostStateFromText(std::string_view text);

/// One row of --hosts.
struct HostRecord {
  std::string host;
  std::int64_t pid = 0;
  std::int64_t startedMs = 0;
  std::int64_t lastSeenMs = 0;
  std::int64_t running = 0;
  std::string version;
  HostState state = HostState::Lapsed;
};

/// How a scheduler uses it. At start and after a reload: noteJob for each
/// job (seen before? its latest due second; another host's definition).
/// Each pass: claimRuns with the due runs before starting them (right
/// before, or, on a ledger that is not shared, ahead of their second), and
/// start only those whose claim shouldRun(); recordSkipped for a due time
/// skipped because the job's own run is still going here; finishRuns with
/// the tickets when the runs end. A failed write is reported in the result
/// (log it, at most once a minute) and retried by later calls.
///
/// One read-write ledger per process. Every call is safe from any thread:
/// the claims come from the loop's thread, the finishes and skips from the
/// recorder's writer thread.
/// On PostgreSQL a claim takes a round trip (a pass's claims share one);
/// with the heartbeat thread no call ever waits for a connection attempt,
/// and a server that goes silent mid-call fails it within about 10 s.
class Ledger {
 public:
  enum class Access { ReadOnly, ReadWrite };

  /// Opens the ledger `options.target` names. ReadOnly never creates or
  /// changes anything. Throws std::runtime_error with the whole message
  /// (the target shown without its password).
  static std::unique_ptr<Ledger> open(const LedgerOptions& options,
                                      Access access);

  virtual ~Ledger() = default;

  /// The target as it may be shown: a connection string without password.
  virtual std::string displayName() const = 0;
  /// True when hosts share the ledger (PostgreSQL).
  virtual bool shared() const = 0;

  // Per run. These never throw; a failure comes back in the result, and a
  // finish that could not be written is kept and retried by later calls.

  /// Claims (job, dueSecond) right before the run starts and records its
  /// start at `startMs`. On one host every claim is granted.
  Claim claimRun(std::string_view job, std::int64_t dueSecond,
                 std::int64_t startMs);
  /// The claims of the runs due in one pass, one per entry in order: on
  /// SQLite one transaction for all, far cheaper than one claim at a time.
  std::vector<Claim> claimRuns(const std::vector<DueRun>& due);
  /// A run asked for by name (--run): recorded, never refused by a claim.
  Claim recordManualRun(std::string_view job, std::int64_t startMs);
  /// A further attempt (2, 3, ...) of a run that failed: of due second
  /// `dueSecond`, or of a --run or hook run with `manual`. Made by the host
  /// that ran the first attempt, so recorded and never refused by a claim.
  Claim recordAttempt(std::string_view job, std::int64_t dueSecond, bool manual,
                      std::uint32_t attempt, std::int64_t startMs);
  /// Only tickets of claims that said to run are written; others are
  /// ignored, so that a refused claim can never leave a row behind.
  WriteResult finishRun(const RunTicket& ticket, const RunEnd& end);
  /// finishRun of a run handed over: a ledger that queues its writes
  /// keeps it without a copy.
  virtual WriteResult finishRun(FinishedRun&& run) {
    return finishRun(run.ticket, run.end);
  }
  /// The ends of the runs that finished together, in one transaction.
  WriteResult finishRuns(const std::vector<FinishedRun>& runs);
  /// The scheduler says the run of ticket `id` has ended; its end may be
  /// written later. A fleet stops counting the run as going at once, so
  /// that an end still on its way never makes the job's next second a
  /// skip. Callable from any thread, never waits for the database.
  virtual void released(std::int64_t /*id*/) {}
  /// The scheduler is stopping: a fleet hands this host's jobs to the
  /// others now; claims after it take nothing.
  virtual void stopClaiming() {}
  /// A due time skipped because the job's previous run was still going.
  virtual WriteResult recordSkipped(std::string_view job,
                                    std::int64_t dueSecond,
                                    std::int64_t nowMs) = 0;

  // Jobs, for catch-up and --once.

  /// Marks the job as seen, stores its definition, and returns what the
  /// ledger knew of it before. When `result` is not ok, `before` is empty.
  virtual JobNote noteJob(const JobDefinition& job, std::int64_t nowMs) = 0;
  /// noteJob for every job of a load, one note per job in order. SQLite
  /// notes them in one transaction: one commit per job made a start with
  /// 100,000 jobs take minutes of writes.
  virtual std::vector<JobNote> noteJobs(const std::vector<JobDefinition>& jobs,
                                        std::int64_t nowMs);
  /// Reads only; nullopt when the ledger cannot be read.
  virtual std::optional<JobState> jobState(std::string_view job) = 0;

  /// Keeps the last `keep` finished runs of every job (claims prune their
  /// own job as they go).
  virtual WriteResult prune(std::size_t keep) = 0;

  /// PostgreSQL: says this host is alive and marks the runs of hosts silent
  /// past the lease as lost. The heartbeat thread calls it; on SQLite it
  /// only retries pending writes.
  virtual WriteResult heartbeat() = 0;

  // Claims made ahead of their due second (claimRuns with the second's
  // start as startMs) whose runs did not start. Only a ledger that is not
  // shared claims ahead: a fleet's claims read the state at the due second.

  /// Removes the rows of claims whose runs will not start.
  virtual WriteResult dropClaims(const std::vector<std::int64_t>& /*ids*/) {
    return {};
  }
  /// Turns a claim into the skip of its due second: the job's previous run
  /// was still going.
  virtual WriteResult skipClaimed(std::int64_t /*id*/, std::int64_t /*nowMs*/) {
    return {};
  }

  /// True when every claim is answered at once and every write is queued
  /// to a thread of the ledger's own (an SQLite ledger held exclusively):
  /// no call then waits for the database, so none needs making ahead of
  /// its second or handing to another thread, and the results of writes
  /// say how the queue fares.
  virtual bool writesBehind() const { return false; }
  /// Returns once what was queued before the call has been written, or its
  /// writing has failed; at once when nothing is queued.
  virtual void flush() {}

  /// Work for a quiet moment, off the runs' path: SQLite copies its WAL
  /// into the database here once it has grown. The recorder's writer thread
  /// calls it when it has nothing queued.
  virtual WriteResult maintain() { return {}; }

  // Queries for --history and --hosts; these throw std::runtime_error.

  /// Newest first; every job when `job` is empty.
  virtual std::vector<RunRecord> lastRuns(std::string_view job,
                                          std::size_t count) = 0;
  /// Each job's newest run, in the order of `jobs`: what --list shows. A
  /// back end that can find them together does it in one pass.
  virtual std::vector<std::optional<RunRecord>> newestRuns(
      const std::vector<std::string_view>& jobs);
  virtual std::vector<HostRecord> hosts() = 0;

 protected:
  // What the back ends do for the calls above.
  virtual std::vector<Claim> claimDue(const std::vector<DueRun>& due) = 0;
  virtual Claim startManual(std::string_view job, std::int64_t startMs) = 0;
  /// Inserts the started row of `ticket` as it is, without a claim.
  virtual Claim startAttempt(const RunTicket& ticket) {
    Claim claim;
    claim.ticket = ticket;
    claim.status = ClaimStatus::Unrecorded;
    claim.message = "attempts are not recorded";
    return claim;
  }
  virtual WriteResult writeFinishes(const std::vector<FinishedRun>& runs) = 0;
};

/// Only the first line of `text`, without trailing white space.
std::string firstLine(std::string_view text);
