// The run ledger on PostgreSQL: claims, ends, heartbeats and queries.
#include "pg_ledger.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "background_thread.h"
#include "conninfo.h"
#include "pg_batch.h"
#include "pg_migrations.h"
#include "pg_session.h"

// The libpq boundary. The ledger owns one connection (closed by its
// destructor) and one optional heartbeat thread; a mutex makes every use of
// the connection one at a time, whichever thread calls. Statements are
// prepared once per connection and always take their values as parameters.
// libpq and the server report failures as result statuses and texts: they
// become a PgFailure inside this file, and the per-run operations turn that
// into a Claim or a WriteResult; only open() and the queries of --history and
// --hosts throw, as std::runtime_error. Every text that came from libpq or
// the server goes through scrub() first: libpq's own messages can quote the
// connection string, and so its password.
//
// The fleet's rules, all decided inside the claim's transaction (the
// function tickwork_claim, one round trip):
// - a claim inserts the (job, due second) row; a unique key on the two and
//   ON CONFLICT DO NOTHING let exactly one host win;
// - the job's row in tickwork_jobs is locked FOR UPDATE for the moment of
//   the claim, so claims of one job are serialised and see each other;
// - a due second more than the claim window older than the latest one the
//   fleet has claimed for the job is refused: a host whose clock lags by
//   more than the window, or the row of an old due second pruned, can never
//   make it run twice; within the window, the unique key alone decides;
// - a due time that comes while a run of the job is going on a live host
//   is recorded as skipped instead;
// - a host is live while its heartbeat is within the lease and the server
//   session it recorded at its last connect still exists (tickwork_host_live);
//   the open runs of a host that is not are marked lost, by the claims of
//   their jobs and by the others' heartbeats, and their rows keep their due
//   seconds from being claimed again;
// - a host records its new session at every connect, before any claim goes
//   out on it; runs of its own that were marked lost while it was away are
//   still going here and are marked running again.

namespace pgledger {
namespace {

constexpr std::int64_t kMinBackoffMs = 500;
constexpr std::int64_t kMaxBackoffMs = 30000;
constexpr std::int64_t kHeartbeatMaxMs = 1000;
// Host rows silent for this long are removed.
constexpr std::int64_t kForgetHostMs = 24 * 3600 * 1000;
constexpr unsigned kPruneEvery = 64;
constexpr std::size_t kPruneChunk = 1000;
// A row of ours without a ticket for this long is an orphan, not an end on
// its way.
constexpr std::int64_t kOrphanAfterMs = 30000;
constexpr std::size_t kMaxPending = 100000;
// A host whose heartbeat the server has not seen for this long owns no
// jobs: the others take its share until it beats again.
constexpr double kFreshBeatSeconds = 3.0;
// Statements other than claims (ends, heartbeats, queries) get this long.
constexpr std::int64_t kStatementTimeoutMs = 10000;

constexpr const char* kRunColumns =
    "r.id, r.job, r.due, r.manual, r.host, r.pid, r.start_ms, r.end_ms, "
    "r.outcome, r.duration, r.error, r.attempt";

class PgLedger final : public Ledger {
 public:
  PgLedger(LedgerOptions options, Access access)
      : options_(std::move(options)),
        access_(access),
        display_(conninfo::redact(options_.target)),
        scrub_(options_.target) {
    std::string why;
    if (!connectLocked(why)) fail(why);
    try {
      migrate(session_.get(), access_ == Access::ReadOnly,
              [this](std::string_view text) { return scrubbed(text); });
    } catch (const std::runtime_error& e) {
      fail(e.what());
    }
    try {
      if (access_ == Access::ReadWrite) registerHost();
    } catch (const PgFailure& e) {
      fail(e.what());
    }
    if (access_ == Access::ReadWrite && options_.heartbeatThread) {
      threaded_ = true;
      heartbeatThread_ = startBackgroundThread([this] { heartbeatLoop(); });
    }
  }

  ~PgLedger() override {
    if (heartbeatThread_.joinable()) {
      {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
      }
      stopWake_.notify_all();
      heartbeatThread_.join();
    }
    if (access_ != Access::ReadWrite) return;
    // Runs still open now will never finish: say so at once rather than
    // leave them to the lease. A server that does not answer holds the
    // stop no longer than a claim would.
    std::lock_guard lock(mutex_);
    const Session::Deadline deadline(session_, claimTimeoutMs());
    try {
      if (!isConnected()) return;
      flushPendingLocked();
      clearOpen();
      markOwnOrphansLost();
      // A clean stop, which --hosts tells from a host that died; no job
      // waits on a host that is leaving.
      run("tw_host_stopped",
          "UPDATE tickwork_hosts SET last_seen_ms = $2, running = 0, "
          "beat_at = NULL, stopped_ms = $2 WHERE id = $1",
          Params().add(instance_).add(options_.clock()));
    } catch (const std::exception&) {
      // Nothing to be done at exit; the lease covers it.
    }
  }

  std::string displayName() const override { return display_; }
  bool shared() const override { return true; }

  // Each claim is a transaction of its own, so that no job's lock is held
  // while another job is claimed; several are sent at once and answered
  // in one round trip.
  std::vector<Claim> claimDue(const std::vector<DueRun>& due) override {
    if (leaving_) {
      // Its jobs are the others' now: a claim would take them back.
      std::vector<Claim> claims(due.size());
      for (std::size_t i = 0; i < due.size(); ++i) {
        claims[i].ticket.job = due[i].job;
        claims[i].ticket.dueSecond = due[i].dueSecond;
        claims[i].status = ClaimStatus::Elsewhere;
        claims[i].message = "this host is stopping";
      }
      return claims;
    }
    std::lock_guard lock(mutex_);
    std::vector<Claim> claims(due.size());
    for (std::size_t i = 0; i < due.size(); ++i) {
      claims[i].ticket = {0, due[i].job, due[i].dueSecond, due[i].startMs,
                          false};
    }
    std::vector<bool> answered(claims.size(), false);
    std::string why;
    const Session::Deadline deadline(session_, claimTimeoutMs());
    try {
      if (!withConnection(why, [&] { claimAllLocked(claims, answered); })) {
        why = "cannot claim: " + why;
      }
    } catch (const std::exception& e) {
      why = "cannot claim: " + scrubbed(e.what());
    }
    for (std::size_t i = 0; i < claims.size(); ++i) {
      if (answered[i]) continue;
      claims[i].status = ClaimStatus::Unavailable;
      claims[i].message = why;
    }
    return claims;
  }

  Claim startManual(std::string_view job, std::int64_t startMs) override {
    std::lock_guard lock(mutex_);
    Claim claim;
    claim.ticket = {0, std::string(job), startMs / 1000, startMs, true};
    std::string why;
    try {
      const bool done = withConnection(why, [&] {
        flushPendingLocked();
        Result inserted = insertRun(claim.ticket, nullptr);
        claim.ticket.id = intAt(inserted.get(), 0, 0);
      });
      if (done) {
        claim.status = ClaimStatus::Claimed;
        holdOpen(claim.ticket.id);
        return claim;
      }
    } catch (const std::exception& e) {
      why = scrubbed(e.what());
    }
    // Asked for by name, so it runs; the whole row is written at its end.
    claim.status = ClaimStatus::Unrecorded;
    claim.message = writeError(why);
    return claim;
  }

  Claim startAttempt(const RunTicket& ticket) override {
    std::lock_guard lock(mutex_);
    Claim claim;
    claim.ticket = ticket;
    std::string why;
    try {
      const bool done = withConnection(why, [&] {
        flushPendingLocked();
        Result inserted = insertRun(claim.ticket, nullptr);
        claim.ticket.id = intAt(inserted.get(), 0, 0);
      });
      if (done) {
        claim.status = ClaimStatus::Claimed;
        open_.insert(claim.ticket.id);
        return claim;
      }
    } catch (const std::exception& e) {
      why = scrubbed(e.what());
    }
    // Its first attempt was claimed here, so it runs; the whole row is
    // written at its end.
    claim.status = ClaimStatus::Unrecorded;
    claim.message = writeError(why);
    return claim;
  }

  WriteResult writeFinishes(const std::vector<FinishedRun>& runs) override {
    std::lock_guard lock(mutex_);
    for (const FinishedRun& run : runs) released(run.ticket.id);
    std::string why;
    try {
      if (withConnection(why, [&] {
            flushPendingLocked();
            writeFinishesLocked(runs);
          })) {
        return {};
      }
    } catch (const std::exception& e) {
      why = scrubbed(e.what());
    }
    for (const FinishedRun& run : runs) keepPending(run);
    return {false, writeError(why)};
  }

  // Claims whose runs never started (their answer came too late): no row
  // may say they ran.
  WriteResult dropClaims(const std::vector<std::int64_t>& ids) override {
    for (const std::int64_t id : ids) released(id);
    std::lock_guard lock(mutex_);
    std::string why;
    try {
      if (withConnection(why, [&] {
            run("tw_runs_drop",
                "DELETE FROM tickwork_runs WHERE id = ANY($1::bigint[]) AND "
                "instance = $2 AND outcome IS NULL",
                Params().addInts(ids).add(instance_));
          })) {
        return {};
      }
    } catch (const std::exception& e) {
      why = scrubbed(e.what());
    }
    return {false, writeError(why)};
  }

  // Its share goes to the others at their next claims, rather than after
  // the stop's grace.
  void stopClaiming() override {
    leaving_ = true;
    claiming_ = false;
    std::lock_guard lock(mutex_);
    const Session::Deadline deadline(session_, claimTimeoutMs());
    std::string why;
    try {
      withConnection(why, [&] {
        run("tw_host_leaving",
            "UPDATE tickwork_hosts SET beat_at = NULL WHERE id = $1",
            Params().add(instance_));
      });
    } catch (const std::exception&) {
      // Then its heartbeat goes stale, as a stuck host's does.
    }
  }

  void released(std::int64_t id) override {
    std::lock_guard lock(openMutex_);
    open_.erase(id);
  }

  WriteResult recordSkipped(std::string_view job, std::int64_t dueSecond,
                            std::int64_t nowMs) override {
    std::lock_guard lock(mutex_);
    std::string why;
    try {
      if (withConnection(why, [&] {
            flushPendingLocked();
            ensureJob(job, nowMs);
            const RunTicket ticket{0, std::string(job), dueSecond, nowMs,
                                   false};
            const RunEnd end{nowMs, RunOutcome::Skipped, 0.0, ""};
            insertRun(ticket, &end);
          })) {
        return {};
      }
    } catch (const std::exception& e) {
      why = scrubbed(e.what());
    }
    return {false, writeError(why)};
  }

  JobNote noteJob(const JobDefinition& job, std::int64_t nowMs) override {
    std::lock_guard lock(mutex_);
    return noteLocked({job}, nowMs).front();
  }

  // A load's jobs in two statements: a fleet of 60,000 jobs, noted one by
  // one, would take minutes to start.
  std::vector<JobNote> noteJobs(const std::vector<JobDefinition>& jobs,
                                std::int64_t nowMs) override {
    // A host that has loaded its jobs is about to claim: its heartbeat makes
    // it one of the owners from a few seconds on, so that the first due
    // second after a fleet starts together is not claimed by every host at
    // once (each batch then waiting on the others' locks).
    if (options_.shareJobs && !leaving_ && access_ == Access::ReadWrite) {
      claiming_ = true;
    }
    std::lock_guard lock(mutex_);
    return noteLocked(jobs, nowMs);
  }

  std::optional<JobState> jobState(std::string_view job) override {
    std::lock_guard lock(mutex_);
    std::optional<JobState> state;
    std::string why;
    try {
      withConnection(why, [&] {
        Result row =
            run("tw_job_state",
                "SELECT tickwork_last_due(name, last_due), first_seen_ms "
                "FROM tickwork_jobs "
                "WHERE name = $1",
                Params().add(job));
        state.emplace();
        if (PQntuples(row.get()) > 0) {
          state->seen = true;
          state->lastDueSecond = optionalIntAt(row.get(), 0, 0);
          state->firstSeenMs = optionalIntAt(row.get(), 0, 1);
        }
      });
    } catch (const std::exception&) {
      state.reset();
    }
    return state;
  }

  WriteResult prune(std::size_t keep) override {
    std::lock_guard lock(mutex_);
    std::string why;
    try {
      if (withConnection(why, [&] {
            Result jobs =
                run("tw_jobs_all", "SELECT name FROM tickwork_jobs", Params());
            std::vector<std::string> names;
            for (int row = 0; row < PQntuples(jobs.get()); ++row) {
              names.push_back(textAt(jobs.get(), row, 0));
              if (names.size() == kPruneChunk) {
                pruneBatch(session_, names, keep, options_.claimWindowSeconds);
                names.clear();
              }
            }
            pruneBatch(session_, names, keep, options_.claimWindowSeconds);
          })) {
        return {};
      }
    } catch (const std::exception& e) {
      why = scrubbed(e.what());
    }
    return {false, writeError(why)};
  }

  WriteResult heartbeat() override {
    std::lock_guard lock(mutex_);
    if (access_ != Access::ReadWrite) return {};
    std::string why;
    try {
      if (withConnection(why, [&] { heartbeatLocked(); })) return {};
    } catch (const std::exception& e) {
      why = scrubbed(e.what());
    }
    return {false, writeError(why)};
  }

  std::vector<RunRecord> lastRuns(std::string_view job,
                                  std::size_t count) override {
    std::lock_guard lock(mutex_);
    std::vector<RunRecord> runs;
    query([&] {
      const std::string sql = std::string("SELECT ") + kRunColumns +
                              ", r.outcome IS NULL AND (r.instance = $2 OR "
                              "tickwork_host_live(r.instance, $1)) "
                              "FROM tickwork_runs r" +
                              (job.empty() ? "" : " WHERE r.job = $4") +
                              " ORDER BY r.id DESC LIMIT $3";
      Params params;
      params.add(leaseCut())
          .add(instance_)
          .add(static_cast<std::int64_t>(
              std::min<std::size_t>(count, INT64_MAX)));
      if (!job.empty()) params.add(job);
      Result rows = run(job.empty() ? "tw_history_all" : "tw_history_job",
                        sql.c_str(), params);
      for (int row = 0; row < PQntuples(rows.get()); ++row) {
        runs.push_back(readRun(rows.get(), row));
      }
    });
    return runs;
  }

  std::vector<HostRecord> hosts() override {
    std::lock_guard lock(mutex_);
    std::vector<HostRecord> hosts;
    query([&] {
      Result rows =
          // Not live and not stopped: lost when the session it recorded
          // has ended (the process died), else lapsed (silent past the
          // lease, its session there or, after a server restart, unknown).
          run("tw_hosts",
              "SELECT h.host, h.pid, h.started_ms, h.last_seen_ms, "
              "h.running, h.version, CASE "
              "WHEN h.stopped_ms IS NOT NULL THEN 'stopped' "
              "WHEN tickwork_host_live(h.id, $1) THEN 'live' "
              "WHEN h.backend_pid IS NOT NULL "
              "AND h.backend_start >= pg_postmaster_start_time() "
              "AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a "
              "WHERE a.pid = h.backend_pid AND (a.backend_start IS NULL "
              "OR a.backend_start = h.backend_start)) THEN 'lost' "
              "ELSE 'lapsed' END "
              "FROM tickwork_hosts h "
              "ORDER BY h.host, h.started_ms DESC, h.id DESC",
              Params().add(leaseCut()));
      for (int row = 0; row < PQntuples(rows.get()); ++row) {
        hosts.push_back({textAt(rows.get(), row, 0), intAt(rows.get(), row, 1),
                         intAt(rows.get(), row, 2), intAt(rows.get(), row, 3),
                         intAt(rows.get(), row, 4), textAt(rows.get(), row, 5),
                         hostStateFromText(textAt(rows.get(), row, 6))});
      }
    });
    return hosts;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error("Cannot open ledger '" + display_ + "': " + why);
  }

  std::string writeError(const std::string& why) const {
    return "Cannot write to ledger '" + display_ + "': " + why;
  }

  std::string scrubbed(std::string_view text) const {
    return oneLine(scrub_(text));
  }

  std::int64_t claimTimeoutMs() const {
    return std::max<std::int64_t>(
        1, static_cast<std::int64_t>(options_.claimTimeoutSeconds * 1000.0));
  }

  std::int64_t leaseCut() const {
    return options_.clock() -
           static_cast<std::int64_t>(options_.leaseSeconds * 1000.0);
  }

  bool isConnected() const { return session_.isConnected(); }

  // Takes `fresh` as the connection if it is good, else notes why and
  // moves the next attempt back.
  bool adoptLocked(Connection fresh, std::int64_t now, std::string& why) {
    if (fresh && PQstatus(fresh.get()) == CONNECTION_OK) {
      session_.adopt(std::move(fresh));
      try {
        // Not yet registered: open() records it with the host's row.
        if (instance_ != 0) recordBackend(now);
        backoffMs_ = kMinBackoffMs;
        return true;
      } catch (const PgFailure& e) {
        // Claims on a session the fleet does not know of would be judged
        // as a gone host's: no connection rather than that one.
        session_.reset();
        lastError_ = e.what();
      }
    } else {
      lastError_ =
          fresh ? scrubbed(PQerrorMessage(fresh.get())) : "out of memory";
    }
    why = lastError_;
    nextAttemptMs_ = now + backoffMs_;
    backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
    return false;
  }

  // Connects unless the backoff says to wait; `why` gets the reason when
  // there is no connection. With a heartbeat thread, that thread connects
  // instead, without the lock, so that no claim waits for a connection
  // attempt (up to connect_timeout on a server that cannot be reached).
  bool connectLocked(std::string& why) {
    if (isConnected()) return true;
    if (threaded_) {
      why = lastError_.empty() ? "not connected" : lastError_;
      wakeHeartbeat();
      return false;
    }
    const std::int64_t now = options_.clock();
    if (now < nextAttemptMs_) {
      why = lastError_;
      return false;
    }
    return adoptLocked(openConnection(options_.target), now, why);
  }

  // The heartbeat thread's side of connectLocked.
  void reconnectInBackground() {
    std::int64_t now = 0;
    {
      std::lock_guard lock(mutex_);
      now = options_.clock();
      if (isConnected() || now < nextAttemptMs_) return;
    }
    Connection fresh = openConnection(options_.target);
    std::lock_guard lock(mutex_);
    std::string why;
    if (!isConnected()) adoptLocked(std::move(fresh), now, why);
  }

  void wakeHeartbeat() {
    {
      std::lock_guard lock(stopMutex_);
      wakeWanted_ = true;
    }
    stopWake_.notify_all();
  }

  // Runs `body` on a live connection. A connection found broken is opened
  // again at once and `body` tried once more: every body is safe to repeat
  // (claims adopt their own row, the rest are idempotent). False, with
  // `why`, when there is no connection; throws PgFailure for an error of a
  // statement.
  template <typename Body>
  bool withConnection(std::string& why, Body&& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!connectLocked(why)) return false;
      try {
        body();
        return true;
      } catch (const PgTimeout& e) {
        // Trying again at once would only wait as long once more.
        why = e.what();
        return false;
      } catch (const PgFailure& e) {
        // Every statement is a transaction of its own: nothing to roll
        // back.
        if (isConnected()) throw;
        why = e.what();
        nextAttemptMs_ = 0;  // lost just now: try again at once
        lastError_ = why;
      }
    }
    return false;
  }

  // For the queries of --history and --hosts: errors are thrown.
  template <typename Body>
  void query(Body&& body) {
    std::string why;
    try {
      if (withConnection(why, body)) return;
    } catch (const PgFailure& e) {
      why = e.what();
    }
    throw std::runtime_error("Cannot read ledger '" + display_ + "': " + why);
  }

  Result run(const char* name, const char* sql, const Params& params) {
    return session_.run(name, sql, params);
  }

  void registerHost() {
    const std::int64_t now = options_.clock();
    Result row =
        run("tw_host_add",
            "INSERT INTO tickwork_hosts (host, pid, started_ms, last_seen_ms, "
            "running, version) VALUES ($1, $2, $3, $3, 0, $4) RETURNING id",
            Params()
                .add(options_.hostName)
                .add(options_.pid)
                .add(now)
                .add(options_.version));
    instance_ = intAt(row.get(), 0, 0);
    startedMs_ = now;
    recordBackend(now);
  }

  // The fleet takes a host whose recorded session has ended for gone, so
  // every connection records its own. Runs of ours marked lost meanwhile
  // are still going here: they hold their jobs again from now on.
  void recordBackend(std::int64_t now) {
    Result recorded = run("tw_host_backend",
                          "UPDATE tickwork_hosts h SET backend_pid = a.pid, "
                          "backend_start = a.backend_start, last_seen_ms = $2 "
                          "FROM pg_stat_activity a "
                          "WHERE a.pid = pg_backend_pid() AND h.id = $1",
                          Params().add(instance_).add(now));
    // Our row forgotten: the next heartbeat registers us again.
    if (std::string_view(PQcmdTuples(recorded.get())) == "0") return;
    const std::unordered_set<std::int64_t> open = openIds();
    if (open.empty()) return;
    run("tw_runs_revive",
        "UPDATE tickwork_runs SET outcome = NULL WHERE instance = $1 AND "
        "outcome = 'lost' AND id = ANY($2::bigint[])",
        Params().add(instance_).addIds(open));
  }

  // Beats every few seconds, and reconnects when a call found the
  // connection gone (which wakes it early).
  void heartbeatLoop() {
    const std::int64_t intervalMs = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(options_.leaseSeconds * 1000.0 / 3.0), 100,
        kHeartbeatMaxMs);
    std::unique_lock lock(stopMutex_);
    while (true) {
      stopWake_.wait_for(lock, std::chrono::milliseconds(intervalMs),
                         [this] { return stopping_ || wakeWanted_; });
      if (stopping_) return;
      wakeWanted_ = false;
      lock.unlock();
      reconnectInBackground();
      heartbeat();
      lock.lock();
    }
  }

  void prunePendingLocked() {
    pruneBatch(session_, prunes_.take(), options_.keep,
               options_.claimWindowSeconds);
  }

  void heartbeatLocked() {
    flushPendingLocked();
    prunePendingLocked();
    const std::int64_t now = options_.clock();
    Result beat =
        run("tw_host_beat",
            "UPDATE tickwork_hosts SET last_seen_ms = $2, running = $3, "
            "claims_from = CASE WHEN NOT $4 THEN claims_from "
            "WHEN beat_at IS NULL OR claims_from IS NULL OR beat_at < now() - "
            "make_interval(secs => $5) THEN "
            "floor(extract(epoch FROM now()))::bigint + $6 "
            "ELSE claims_from END, "
            "beat_at = CASE WHEN $4 THEN now() END WHERE id = $1",
            Params()
                .add(instance_)
                .add(now)
                .add(static_cast<std::int64_t>(openIds().size()))
                .add(claiming_.load())
                .add(kFreshBeatSeconds)
                .add(static_cast<std::int64_t>(
                    std::ceil(options_.claimWindowSeconds) + 1)));
    if (std::string_view(PQcmdTuples(beat.get())) == "0") {
      // Our row was forgotten during a long silence: come back as new. Our
      // open runs move along, so that they count as live again.
      const std::int64_t old = instance_;
      Result row = run(
          "tw_host_again",
          "INSERT INTO tickwork_hosts (host, pid, started_ms, last_seen_ms, "
          "running, version) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
          Params()
              .add(options_.hostName)
              .add(options_.pid)
              .add(startedMs_)
              .add(now)
              .add(static_cast<std::int64_t>(openIds().size()))
              .add(options_.version));
      instance_ = intAt(row.get(), 0, 0);
      run("tw_runs_move",
          "UPDATE tickwork_runs SET instance = $2 WHERE instance = $1",
          Params().add(old).add(instance_));
      recordBackend(now);
    }
    run("tw_mark_lost",
        "UPDATE tickwork_runs SET outcome = 'lost' WHERE outcome IS NULL "
        "AND instance IS DISTINCT FROM $1 AND (instance IS NULL OR "
        "instance NOT IN (SELECT h.id FROM tickwork_hosts h WHERE "
        "tickwork_host_live(h.id, $2)))",
        Params().add(instance_).add(leaseCut()));
    markOwnOrphansLost(now - kOrphanAfterMs);
    run("tw_forget_hosts",
        "DELETE FROM tickwork_hosts h WHERE h.last_seen_ms < $1 AND h.id <> $2 "
        "AND NOT EXISTS (SELECT 1 FROM tickwork_runs r WHERE "
        "r.instance = h.id AND r.outcome IS NULL)",
        Params().add(now - kForgetHostMs).add(instance_));
  }

  // A claim whose commit was cut off may have left a row of ours that we
  // hold no ticket for: it will never finish. Only rows started before
  // `beforeMs`: a run that has just ended is off the open set before its
  // end is written, and marking it lost in between would cost a write per
  // run and tell a wrong story meanwhile.
  void markOwnOrphansLost(std::int64_t beforeMs = INT64_MAX) {
    run("tw_mark_orphans",
        "UPDATE tickwork_runs SET outcome = 'lost' WHERE instance = $1 AND "
        "outcome IS NULL AND start_ms < $3 AND "
        "id NOT IN (SELECT unnest($2::bigint[]))",
        Params().add(instance_).addIds(openIds()).add(beforeMs));
  }

  void ensureJob(std::string_view job, std::int64_t nowMs) {
    run("tw_job_ensure",
        "INSERT INTO tickwork_jobs (name, first_seen_ms) VALUES ($1, $2) "
        "ON CONFLICT (name) DO NOTHING",
        Params().add(job).add(nowMs));
  }

  // A pass's claims are one statement, so one round trip and one commit:
  // tickwork_claim_batch judges each by the rules of tickwork_claim, in the
  // order of the job names (hosts lock jobs in one order, so they never
  // deadlock), and claims only the jobs this host owns among the live
  // hosts. A job's row another transaction holds locked (a host whose
  // server process stopped) is reported busy rather than waited for.
  void claimAllLocked(std::vector<Claim>& claims, std::vector<bool>& answered) {
    flushPendingLocked();
    std::vector<std::size_t> asked;
    std::vector<DueRun> due;
    for (std::size_t i = 0; i < claims.size(); ++i) {
      if (answered[i]) continue;
      asked.push_back(i);
      due.push_back({claims[i].ticket.job, claims[i].ticket.dueSecond,
                     claims[i].ticket.startMs});
    }
    if (asked.empty()) return;
    BatchClaimer claimer{instance_,    options_.hostName,
                         options_.pid, options_.claimWindowSeconds,
                         leaseCut(),   openIds(),
                         std::nullopt};
    if (options_.shareJobs) claimer.freshSeconds = kFreshBeatSeconds;
    const std::vector<BatchVerdict> verdicts =
        claimBatch(session_, due, claimer);
    // Rows come only for the jobs this host owns; the rest are another's.
    for (const std::size_t i : asked) {
      answered[i] = true;
      claims[i].status = ClaimStatus::Elsewhere;
      claims[i].message = "another host of the fleet owns it";
    }
    for (const BatchVerdict& verdict : verdicts) {
      applyClaim(claims[asked[verdict.entry]], verdict.status, verdict.runId);
    }
    // With a heartbeat thread, the prunes wait for it: the answers go back
    // now, and the next second's claims do not wait behind a delete either.
    if (!threaded_) prunePendingLocked();
    // From now on the heartbeat keeps this host among the owners.
    if (options_.shareJobs) claiming_ = true;
  }

  void applyClaim(Claim& claim, const std::string& status,
                  std::optional<std::int64_t> runId) {
    if ((status == "claimed" || status == "adopted") && runId) {
      // Adopted: our own claim, whose answer was lost with the connection.
      claim.ticket.id = *runId;
      claim.status = ClaimStatus::Claimed;
      claim.message.clear();
      holdOpen(claim.ticket.id);
      prunes_.counted(claim.ticket.job);
    } else if (status == "overlap") {
      claim.status = ClaimStatus::Overlap;
      claim.message = "its previous run is still going";
      // The skip is a row too: a job that runs for hours would otherwise
      // gather one a second until its run ends.
      prunes_.counted(claim.ticket.job);
    } else if (status == "stale") {
      claim.status = ClaimStatus::Taken;
      claim.message = "the fleet has already run it at a later due second";
    } else if (status == "busy") {
      claim.status = ClaimStatus::Busy;
      claim.message = "another host's claim of it has not ended";
    } else {
      claim.status = ClaimStatus::Taken;
      claim.message = "another host has claimed it";
    }
  }

  Result insertRun(const RunTicket& ticket, const RunEnd* end) {
    Params params;
    params.add(ticket.job)
        .add(ticket.dueSecond)
        .add(ticket.manual)
        .add(instance_)
        .add(options_.hostName)
        .add(options_.pid)
        .add(ticket.startMs);
    if (end == nullptr) {
      params.addNull().addNull().addNull().add(std::string_view());
    } else {
      params.add(end->endMs).add(runOutcomeName(end->outcome));
      if (end->outcome == RunOutcome::Skipped) {
        params.addNull();
      } else {
        params.add(end->durationSeconds);
      }
      params.add(firstLine(end->error));
    }
    params.add(static_cast<std::int64_t>(ticket.attempt));
    // Later attempts hold no claim: the host that made the first makes them.
    if (ticket.manual || ticket.attempt > 1) {
      return run("tw_run_manual",
                 "INSERT INTO tickwork_runs (job, due, manual, instance, host, "
                 "pid, start_ms, end_ms, outcome, duration, error, attempt) "
                 "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                 "$12::integer) RETURNING id",
                 params);
    }
    return run(
        "tw_run_due",
        "WITH run AS (INSERT INTO tickwork_runs (job, due, manual, instance, "
        "host, pid, start_ms, end_ms, outcome, duration, error, attempt) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::integer) "
        "ON CONFLICT (job, due) WHERE NOT manual AND attempt = 1 DO NOTHING "
        "RETURNING id), "
        "moved AS (UPDATE tickwork_jobs SET last_due = "
        "GREATEST(COALESCE(last_due, $2), $2) WHERE name = $1 AND "
        "EXISTS (SELECT 1 FROM run)) SELECT id FROM run",
        params);
  }

  // The ends of recorded runs in one statement; a run whose start was
  // never recorded (or whose row is gone) is then written whole.
  void writeFinishesLocked(const std::vector<FinishedRun>& runs) {
    const std::unordered_set<std::int64_t> written =
        finishBatch(session_, runs);
    for (const FinishedRun& run : runs) {
      if (run.ticket.id != 0 && written.contains(run.ticket.id)) continue;
      ensureJob(run.ticket.job, run.ticket.startMs);
      insertRun(run.ticket, &run.end);
    }
  }

  void keepPending(const FinishedRun& run) {
    if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
    pending_.push_back(run);
  }

  void flushPendingLocked() {
    if (pending_.empty()) return;
    writeFinishesLocked(pending_);
    pending_.clear();
  }

  std::unordered_set<std::int64_t> openIds() const {
    std::lock_guard lock(openMutex_);
    return open_;
  }
  void holdOpen(std::int64_t id) {
    std::lock_guard lock(openMutex_);
    open_.insert(id);
  }
  void clearOpen() {
    std::lock_guard lock(openMutex_);
    open_.clear();
  }

  std::vector<JobNote> noteLocked(const std::vector<JobDefinition>& jobs,
                                  std::int64_t nowMs) {
    std::vector<JobNote> notes(jobs.size());
    std::string why;
    try {
      if (withConnection(why, [&] { noteJobsLocked(jobs, nowMs, notes); })) {
        return notes;
      }
    } catch (const std::exception& e) {
      why = scrubbed(e.what());
    }
    for (JobNote& note : notes) note = {{false, writeError(why)}, {}};
    return notes;
  }

  void noteJobsLocked(const std::vector<JobDefinition>& jobs,
                      std::int64_t nowMs, std::vector<JobNote>& notes) {
    std::vector<std::string_view> names;
    std::vector<std::string_view> crons;
    std::vector<std::string_view> scripts;
    std::vector<std::optional<double>> timeouts;
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      names.push_back(jobs[i].name);
      crons.push_back(jobs[i].cron);
      scripts.push_back(jobs[i].script);
      timeouts.emplace_back(jobs[i].timeoutSeconds);
      index.emplace(jobs[i].name, i);
    }
    const Result before =
        run("tw_jobs_read",
            "SELECT name, cron, script, timeout, "
            "tickwork_last_due(name, last_due), first_seen_ms "
            "FROM tickwork_jobs WHERE name = ANY($1::text[])",
            Params().addTexts(names));
    for (int row = 0; row < PQntuples(before.get()); ++row) {
      const auto found = index.find(textAt(before.get(), row, 0));
      if (found == index.end()) continue;
      const JobDefinition& job = jobs[found->second];
      JobState& state = notes[found->second].before;
      state.seen = true;
      state.lastDueSecond = optionalIntAt(before.get(), row, 4);
      state.firstSeenMs = optionalIntAt(before.get(), row, 5);
      JobDefinition stored{job.name, textAt(before.get(), row, 1),
                           textAt(before.get(), row, 2),
                           doubleAt(before.get(), row, 3)};
      // A row made by a claim alone has no definition to differ.
      if (!stored.cron.empty() && stored != job) {
        state.otherDefinition = std::move(stored);
      }
    }
    run("tw_jobs_note",
        "INSERT INTO tickwork_jobs (name, cron, script, timeout, "
        "first_seen_ms) SELECT j.name, j.cron, j.script, j.timeout, $5 FROM "
        "unnest($1::text[], $2::text[], $3::text[], $4::double precision[]) "
        "AS j(name, cron, script, timeout) ORDER BY j.name "
        "ON CONFLICT (name) DO UPDATE SET cron = excluded.cron, "
        "script = excluded.script, timeout = excluded.timeout",
        Params()
            .addTexts(names)
            .addTexts(crons)
            .addTexts(scripts)
            .addDoubles(timeouts)
            .add(nowMs));
  }

  RunRecord readRun(const PGresult* rows, int row) const {
    RunRecord run;
    run.id = intAt(rows, row, 0);
    run.job = textAt(rows, row, 1);
    run.dueSecond = intAt(rows, row, 2);
    run.manual = boolAt(rows, row, 3);
    run.host = textAt(rows, row, 4);
    run.pid = intAt(rows, row, 5);
    run.startMs = intAt(rows, row, 6);
    run.endMs = optionalIntAt(rows, row, 7);
    if (PQgetisnull(rows, row, 8)) {
      run.outcome =
          boolAt(rows, row, 12) ? RunOutcome::Running : RunOutcome::Lost;
    } else {
      run.outcome =
          outcomeFromText(textAt(rows, row, 8)).value_or(RunOutcome::Lost);
    }
    if (!PQgetisnull(rows, row, 9))
      run.durationSeconds = doubleAt(rows, row, 9);
    run.error = textAt(rows, row, 10);
    run.attempt = static_cast<std::uint32_t>(
        std::max<std::int64_t>(1, intAt(rows, row, 11)));
    return run;
  }

  LedgerOptions options_;
  Access access_;
  std::string display_;
  conninfo::Scrubber scrub_;

  // Set once the jobs are noted (or by the first claim) and cleared by
  // stopClaiming(): only a host that claims is given jobs.
  std::atomic<bool> claiming_{false};
  std::atomic<bool> leaving_{false};
  std::mutex mutex_;  // guards everything below but the stop fields
  // A statement past its deadline gave the connection up: the next call
  // connects anew, at once.
  Session session_{[this](std::string_view text) { return scrubbed(text); },
                   [this](const std::string& why) {
                     nextAttemptMs_ = 0;
                     lastError_ = why;
                   },
                   kStatementTimeoutMs};
  std::int64_t backoffMs_ = kMinBackoffMs;
  std::int64_t nextAttemptMs_ = 0;
  std::string lastError_;
  std::int64_t instance_ = 0;  // our row in tickwork_hosts
  std::int64_t startedMs_ = 0;
  // Claimed here and still going by the scheduler's word; its own lock, so
  // that a run's end is taken off at once, whatever the connection does.
  mutable std::mutex openMutex_;
  std::unordered_set<std::int64_t> open_;
  std::vector<FinishedRun> pending_;
  PruneCycle prunes_{kPruneEvery};

  std::mutex stopMutex_;
  std::condition_variable stopWake_;
  bool stopping_ = false;
  bool wakeWanted_ = false;  // a call found the connection gone
  bool threaded_ = false;    // set before the thread starts, then fixed
  std::thread heartbeatThread_;
};

}  // namespace

std::unique_ptr<Ledger> open(LedgerOptions options, Ledger::Access access) {
  return std::make_unique<PgLedger>(std::move(options), access);
}

}  // namespace pgledger
