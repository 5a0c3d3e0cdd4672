// The run ledger in an SQLite file.
#include "sqlite_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "process_start.h"
#include "sqlite_inserts.h"
#include "sqlite_keys.h"
#include "sqlite_reads.h"
#include "sqlite_schema.h"
#include "sqlite_statement.h"

// The SQLite boundary. One connection, owned by the ledger and closed by its
// destructor; every statement is prepared once, bound with values (never
// text built from input) and reset after each use by a Binder. SQLite reports
// errors as result codes: the operations the scheduler calls per run turn
// them into a WriteResult or a Claim, never an exception, and the queries
// of --history throw std::runtime_error with the database's own message.
//
// Cost: every page a write touches is one more write to the WAL, and every
// commit a few more system calls. So a run is one row of `runs`, a table
// with no index but its row id: a write appends to its last pages whatever
// the job. Finding a job's runs goes through `run_keys` (job, manual, due,
// id), which is filled in sorted batches by TailKeys (sqlite_keys.h): an
// index kept by SQLite itself would add an entry to the job's own leaf for
// every run, one page a run for jobs due every second. Rows above
// `run_keys_end` (the tail) are not in run_keys
// yet; every query by job reads the tail too, by row id. A job's keys are
// in the order of its runs, so its newest runs and its pruning need no
// sort; its latest due second takes a walk over its kept runs. The claims of
// one pass, or a batch of ends, share a transaction. A claim does nothing else
// (no pruning, no retries, no checkpoint): it is what a run waits for.
// Pruning goes with the ends, and the WAL is copied into the database by
// maintain(), on a connection of its own so that claims go on meanwhile;
// SQLite's automatic checkpoint, which would run inside whatever commit
// crosses its limit, stays only as a backstop far above ours. The page
// cache is bounded, so the memory stays flat as the file grows.
//
// Durability: WAL with synchronous=NORMAL. A claim is committed before its
// run starts, so a crashed process (SIGKILL included) loses nothing that was
// committed and leaves the file consistent; a power loss can roll back the
// last commits before it, but never corrupts the file.

namespace sqliteledger {
namespace {

// A job's old runs are pruned every this many ends of it; each job starts
// at its own place in the count, so that jobs due together do not all
// prune in the same batch.
constexpr unsigned kPruneEvery = 64;
// maintain() checkpoints once the WAL holds this many pages (SQLite's own
// default limit); a commit checkpoints by itself only past the backstop,
// when maintain() has not been called for a long while.
constexpr int kCheckpointPages = 1000;
constexpr int kBackstopCheckpointPages = 20000;
constexpr int kCheckpointRounds = 3;
// Without OpenFlags::checkpointAtClose, a WAL this small is left at close:
// the next opener reads it whole to find its pages.
constexpr int kCloseCheckpointPages = 100;
// Finishes that could not be written wait here to be retried, up to this
// many (a full disk for hours must not eat the memory).
constexpr std::size_t kMaxPending = 100000;

using sqlitedb::Binder;
using sqlitedb::columnText;
using sqlitedb::Database;
using sqlitedb::LazyStatement;
using sqlitedb::Statement;

std::string pathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The value of `key` in the query of a file: URI, if it has one.
std::optional<std::string_view> uriParameter(std::string_view query,
                                             std::string_view key) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == key) {
      return equals == std::string_view::npos ? std::string_view()
                                              : pair.substr(equals + 1);
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A new ledger is made 0600 whatever the umask: it names every job and
// holds the first line of every error. SQLite gives its -wal and -shm files
// the database file's mode. A file that exists keeps the mode its owner
// chose; any failure here is left for SQLite's open to report.
void createPrivately(const std::string& target) {
  const int fd = ::open(
      target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

class SqliteLedger final : public Ledger {
 public:
  SqliteLedger(LedgerOptions options, Access access, OpenFlags flags)
      : options_(std::move(options)), access_(access), flags_(flags) {
    const std::filesystem::path path(options_.target);
    std::error_code error;
    if (access_ == Access::ReadOnly && !std::filesystem::exists(path, error)) {
      fail("no such file");
    }
    if (std::filesystem::is_directory(path, error)) fail("it is a directory");
    if (access_ == Access::ReadWrite) createPrivately(options_.target);
    const int openFlags = access_ == Access::ReadOnly
                              ? SQLITE_OPEN_READONLY
                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(options_.target.c_str(), &raw,
                                     openFlags | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    if (db_) {
      keys_.emplace(db_.get(), flags_.keyAfterRows);
      inserts_.emplace(db_.get(), *keys_, options_);
      reads_.emplace(db_.get(), *keys_, openFailure(),
                     [this](std::int64_t id, const std::string& host,
                            std::int64_t pid, std::int64_t startMs) {
                       return runMayBeGoing(id, host, pid, startMs);
                     });
    }
    if (code != SQLITE_OK) fail(databaseError());
    // SQLite opens a write-protected file for reading without a word; the
    // writes would then fail run after run.
    if (access_ == Access::ReadWrite &&
        sqlite3_db_readonly(db_.get(), "main") == 1) {
      fail("it is read-only");
    }
    sqlite3_busy_timeout(db_.get(), flags_.busyTimeoutMs);
    const bool wasCurrent = migrate();
    if (access_ == Access::ReadWrite) {
      // WAL lets --history read while the scheduler writes; NORMAL syncs
      // at checkpoints only (see the top of this file). The mode is kept
      // in the file: a process that records a run and ends leaves it to
      // the opener that made or migrated the file, and to the scheduler.
      if (!flags_.upkeepByRuns || !wasCurrent) exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=NORMAL");
      // Bounded (SQLite's default is 2000 KiB): the pages a pass touches
      // are re-read from the OS's cache instead. A run's few pages need no
      // bound.
      if (!flags_.upkeepByRuns) {
        exec(("PRAGMA cache_size=-" + std::to_string(flags_.cacheKiB)).c_str());
      }
      // Replaces SQLite's automatic checkpoint (see the top of this file).
      sqlite3_wal_hook(db_.get(), &SqliteLedger::afterCommit, this);
      defineStatements();
      if (!flags_.upkeepByRuns) {
        markLostRuns();
        // For maintain(), which a process that records a run and ends
        // does not call: at worst it keys the tail a minute late.
        keys_->countTail();
      }
      // A failure leaves the tail for maintain() to try again.
      if (flags_.indexAtOpen) keys_->keyAll();
      if (flags_.pruneAtOpen && !flags_.upkeepByRuns) prune(options_.keep);
    }
  }

  ~SqliteLedger() override {
    // The last connection to close copies the WAL into the file and
    // removes it, unless told not to; a WAL no commit of ours has measured
    // is left as the last writer left it.
    if (!flags_.checkpointAtClose && access_ == Access::ReadWrite &&
        walPages_.load(std::memory_order_relaxed) < kCloseCheckpointPages) {
      sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1,
                        static_cast<int*>(nullptr));
    }
  }
  SqliteLedger(const SqliteLedger&) = delete;
  SqliteLedger& operator=(const SqliteLedger&) = delete;

  std::string displayName() const override { return options_.target; }
  bool shared() const override { return false; }

  std::vector<Claim> claimDue(const std::vector<DueRun>& due) override {
    std::lock_guard lock(mutex_);
    std::vector<Claim> claims(due.size());
    for (std::size_t i = 0; i < due.size(); ++i) {
      claims[i].ticket = {0, due[i].job, due[i].dueSecond, due[i].startMs,
                          false};
    }
    startRunsLocked(claims);
    return claims;
  }

  Claim startManual(std::string_view job, std::int64_t startMs) override {
    std::lock_guard lock(mutex_);
    std::vector<Claim> claims(1);
    claims[0].ticket = {0, std::string(job), startMs / 1000, startMs, true};
    startRunsLocked(claims);
    return std::move(claims[0]);
  }

  Claim startAttempt(const RunTicket& ticket) override {
    std::lock_guard lock(mutex_);
    std::vector<Claim> claims(1);
    claims[0].ticket = ticket;
    startRunsLocked(claims);
    return std::move(claims[0]);
  }

  WriteResult writeFinishes(const std::vector<FinishedRun>& runs) override {
    std::lock_guard lock(mutex_);
    for (const FinishedRun& run : runs) open_.erase(run.ticket.id);
    WriteResult result;
    try {
      flushPendingLocked();
      result = writeFinishesLocked(runs);
    } catch (const std::exception& e) {
      abandonTransaction();
      result = {false, writeError(e.what())};
    }
    if (!result.ok && flags_.keepFailedWrites) {
      for (const FinishedRun& run : runs) keepPending(run);
    }
    if (result.ok && flags_.upkeepByRuns) upkeepAfterLocked(runs);
    return result;
  }

  WriteResult recordSkipped(std::string_view job, std::int64_t dueSecond,
                            std::int64_t nowMs) override {
    std::lock_guard lock(mutex_);
    try {
      flushPendingLocked();
      const RunTicket ticket{0, std::string(job), dueSecond, nowMs, false};
      const RunEnd end{nowMs, RunOutcome::Skipped, 0.0, ""};
      if (!inserts_->insertRun(ticket, &end)) {
        return {false, writeError(databaseError())};
      }
      return {};
    } catch (const std::exception& e) {
      return {false, writeError(e.what())};
    }
  }

  WriteResult dropClaims(const std::vector<std::int64_t>& ids) override {
    std::lock_guard lock(mutex_);
    for (const std::int64_t id : ids) open_.erase(id);
    const bool batch = ids.size() > 1;
    try {
      bool ok = !batch || step(begin_.get());
      for (std::size_t i = 0; ok && i < ids.size(); ++i) ok = dropClaim(ids[i]);
      if (ok && batch) ok = step(commit_.get());
      if (ok) return {};
      WriteResult result{false, writeError(databaseError())};
      abandonTransaction();
      return result;
    } catch (const std::exception& e) {
      abandonTransaction();
      return {false, writeError(e.what())};
    }
  }

  WriteResult skipClaimed(std::int64_t id, std::int64_t nowMs) override {
    std::lock_guard lock(mutex_);
    open_.erase(id);
    try {
      Binder update(skipClaim_.get());
      if (update.bind(id).bind(nowMs).step() != SQLITE_DONE) {
        return {false, writeError(databaseError())};
      }
      return {};
    } catch (const std::exception& e) {
      return {false, writeError(e.what())};
    }
  }

  JobNote noteJob(const JobDefinition& job, std::int64_t nowMs) override {
    std::lock_guard lock(mutex_);
    std::optional<JobState> before;
    try {
      before = reads_->jobStates({job.name}).front();
    } catch (const std::exception&) {
    }
    return noteJobLocked(job, before, nowMs);
  }

  std::vector<JobNote> noteJobs(const std::vector<JobDefinition>& jobs,
                                std::int64_t nowMs) override {
    std::lock_guard lock(mutex_);
    std::vector<JobNote> notes;
    notes.reserve(jobs.size());
    const bool batch = jobs.size() > 1;
    if (batch && !step(begin_.get())) {
      // Busy or failing: one note at a time would wait out the busy timeout
      // once per job.
      const JobNote failed{{false, writeError(databaseError())}, {}};
      notes.assign(jobs.size(), failed);
      return notes;
    }
    std::vector<std::string_view> names;
    names.reserve(jobs.size());
    for (const JobDefinition& job : jobs) names.push_back(job.name);
    std::vector<std::optional<JobState>> before;
    try {
      before = reads_->jobStates(names);
    } catch (const std::exception&) {
      before.assign(jobs.size(), std::nullopt);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      notes.push_back(noteJobLocked(jobs[i], before[i], nowMs));
    }
    if (batch && !step(commit_.get())) {
      const std::string message = writeError(databaseError());
      abandonTransaction();
      // Nothing of the batch is stored, so nothing it read may be trusted
      // as noted either.
      for (JobNote& note : notes) note = JobNote{{false, message}, {}};
    }
    return notes;
  }

  JobNote noteJobLocked(const JobDefinition& job,
                        std::optional<JobState>& before, std::int64_t nowMs) {
    JobNote note;
    try {
      if (!before) {
        note.result = {false, writeError(databaseError())};
        return note;
      }
      // One host: a changed definition is an edit of the jobs file, not
      // a disagreement, so it is stored without a word.
      Binder insert(noteJob_.get());
      insert.bind(job.name)
          .bind(job.cron)
          .bind(job.script)
          .bind(job.timeoutSeconds)
          .bind(nowMs);
      if (insert.step() != SQLITE_DONE) {
        note.result = {false, writeError(databaseError())};
        return note;
      }
      note.before = std::move(*before);
    } catch (const std::exception& e) {
      note.result = {false, writeError(e.what())};
    }
    return note;
  }

  std::optional<JobState> jobState(std::string_view job) override {
    return jobStates({job}).front();
  }

  /// jobState of each of `jobs`, with one read of the tail for all.
  std::vector<std::optional<JobState>> jobStates(
      const std::vector<std::string_view>& jobs) {
    std::lock_guard lock(mutex_);
    try {
      return reads_->jobStates(jobs);
    } catch (const std::exception&) {
      return std::vector<std::optional<JobState>>(jobs.size());
    }
  }

  // Exact, tail included, and in one transaction; the pruning that goes
  // with the ends leaves the tail alone (it would have to scan it).
  WriteResult prune(std::size_t keep) override {
    std::lock_guard lock(mutex_);
    return pruneLocked(keep);
  }

  WriteResult pruneLocked(std::size_t keep) {
    keep = std::max<std::size_t>(keep, 1);
    try {
      if (!step(begin_.get())) return {false, writeError(databaseError())};
      const std::int64_t end = keys_->end();
      // The newest runs are in the tail: they count first.
      std::unordered_map<std::string, std::size_t> inTail;
      {
        Statement count = prepare(
            "SELECT job, count(*) FROM runs WHERE id > ?1 GROUP BY job");
        Binder query(count.get());
        query.bind(end);
        while (query.step() == SQLITE_ROW) {
          inTail.emplace(
              columnText(count.get(), 0),
              static_cast<std::size_t>(sqlite3_column_int64(count.get(), 1)));
        }
      }
      std::vector<std::string> names;
      {
        Statement list = prepare("SELECT DISTINCT job FROM run_keys");
        while (sqlite3_step(list.get()) == SQLITE_ROW) {
          names.push_back(columnText(list.get(), 0));
        }
      }
      bool ok = true;
      for (const std::string& name : names) {
        const auto tail = inTail.find(name);
        const std::size_t newer = tail == inTail.end() ? 0 : tail->second;
        if (!pruneJob(name, keep - std::min(keep, newer))) ok = false;
      }
      Statement pruneTail = prepare(
          "DELETE FROM runs WHERE id > ?1 AND job = ?2 AND outcome IS NOT "
          "NULL AND id < (SELECT id FROM runs WHERE id > ?1 AND job = ?2 "
          "ORDER BY id DESC LIMIT 1 OFFSET ?3)");
      for (const auto& [name, count] : inTail) {
        if (!ok || count <= keep) continue;
        Binder remove(pruneTail.get());
        remove.bind(end).bind(name).bind(static_cast<std::int64_t>(keep - 1));
        ok = remove.step() == SQLITE_DONE;
      }
      if (ok && step(commit_.get())) return {};
      WriteResult result{false, writeError(databaseError())};
      abandonTransaction();
      return result;
    } catch (const std::exception& e) {
      abandonTransaction();
      return {false, writeError(e.what())};
    }
  }

  WriteResult heartbeat() override {
    std::lock_guard lock(mutex_);
    try {
      return flushPendingLocked();
    } catch (const std::exception& e) {
      return {false, writeError(e.what())};
    }
  }

  // A passive checkpoint waits for no reader or writer, and the writing
  // connection's lock is not taken: claims go on while it copies and syncs.
  WriteResult maintain() override {
    if (access_ != Access::ReadWrite) return {};
    {
      std::lock_guard lock(mutex_);
      if (!keys_->maintain()) return {false, writeError(databaseError())};
    }
    if (walPages_.load(std::memory_order_relaxed) < kCheckpointPages) {
      return {};
    }
    std::lock_guard lock(checkpointMutex_);
    if (!checkpointDb_) {
      sqlite3* raw = nullptr;
      int code =
          sqlite3_open_v2(options_.target.c_str(), &raw,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      checkpointDb_.reset(raw);
      // A connection finds the WAL only once it has read the database;
      // until then a checkpoint does nothing and says it is done.
      if (code == SQLITE_OK) {
        code = sqlite3_exec(raw, "SELECT count(*) FROM sqlite_schema", nullptr,
                            nullptr, nullptr);
      }
      if (code != SQLITE_OK) {
        const std::string why =
            raw != nullptr ? sqlite3_errmsg(raw) : "out of memory";
        checkpointDb_.reset();
        return {false, writeError(why)};
      }
    }
    // Commits made while a checkpoint copies are left for the next one,
    // which has far fewer pages to copy: a few rounds catch up with a
    // steady stream of writes.
    int walSize = 0;
    int copied = 0;
    for (int round = 0; round < kCheckpointRounds; ++round) {
      const int code = sqlite3_wal_checkpoint_v2(checkpointDb_.get(), "main",
                                                 SQLITE_CHECKPOINT_PASSIVE,
                                                 &walSize, &copied);
      // Busy: the backstop is checkpointing this very moment.
      if (code == SQLITE_BUSY) return {};
      if (code != SQLITE_OK) {
        return {false, writeError(sqlite3_errmsg(checkpointDb_.get()))};
      }
      if (walSize < 0 || copied == walSize) break;
    }
    if (walSize < 0 || copied < walSize) return {};
    // All copied: the next commit starts the WAL over, and syncs its new
    // header as it does. Make that commit here, not in the next claim.
    walPages_.store(0, std::memory_order_relaxed);
    std::lock_guard writeLock(mutex_);
    if (!step(restartWal_.get())) return {false, writeError(databaseError())};
    return {};
  }

  std::vector<RunRecord> lastRuns(std::string_view job,
                                  std::size_t count) override {
    std::lock_guard lock(mutex_);
    return reads_->lastRuns(job, count);
  }

  std::vector<std::optional<RunRecord>> newestRuns(
      const std::vector<std::string_view>& jobs) override {
    std::lock_guard lock(mutex_);
    return reads_->newestRuns(jobs);
  }

  std::vector<HostRecord> hosts() override { return {}; }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error(openFailure() + why);
  }

  // What a failure to open or read the file says before why.
  std::string openFailure() const {
    return "Cannot open ledger '" + pathText(options_.target) + "': ";
  }

  std::string databaseError() const {
    if (!db_) return "out of memory";
    return sqlitedb::errorText(db_.get());
  }

  std::string writeError(const std::string& why) const {
    return "Cannot write to ledger '" + options_.target + "': " + why;
  }

  Statement prepare(const std::string& sql) const {
    return sqlitedb::prepare(db_.get(), sql);
  }

  void exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(databaseError());
    }
  }

  // A file of another program, or of a newer tickwork, is refused
  // untouched; a read-only one is never migrated. True when the file was
  // current already.
  bool migrate() {
    try {
      return migrateSchema(db_.get(), access_ == Access::ReadWrite);
    } catch (const std::runtime_error& e) {
      fail(e.what());
    }
  }

  void defineStatements() {
    begin_.define(db_.get(), "BEGIN IMMEDIATE");
    commit_.define(db_.get(), "COMMIT");
    rollback_.define(db_.get(), "ROLLBACK");
    noteJob_.define(
        db_.get(),
        "INSERT INTO jobs (name, cron, script, timeout, first_seen_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (name) DO UPDATE SET "
        "cron = excluded.cron, script = excluded.script, "
        "timeout = excluded.timeout");
    inserts_->defineStatements();
    dropKey_.define(db_.get(),
                    "DELETE FROM run_keys WHERE job = ?1 AND id = ?2");
    finishRun_.define(
        db_.get(),
        "UPDATE runs SET end_ms = ?2, outcome = ?3, duration = ?4, error = ?5, "
        "start_ms = ?6 WHERE id = ?1");
    dropClaim_.define(
        db_.get(),
        "DELETE FROM runs WHERE id = ?1 AND outcome IS NULL RETURNING job");
    skipClaim_.define(
        db_.get(),
        "UPDATE runs SET start_ms = ?2, end_ms = ?2, outcome = 'skipped', "
        "duration = NULL, error = '' WHERE id = ?1 AND outcome IS NULL");
    // Writes the header page again with what it holds: a commit that
    // changes nothing but starts the WAL over (an UPDATE to the same value
    // writes no page).
    restartWal_.define(
        db_.get(), "PRAGMA application_id = " + std::to_string(kApplicationId));
    // The keys of a job are in id order: the keep-th newest is a walk
    // back, not a sort. A run still going keeps its row and its key.
    pruneFrom_.define(db_.get(),
                      "SELECT id FROM run_keys WHERE job = ?1 ORDER BY id DESC "
                      "LIMIT 1 OFFSET ?2");
    pruneRuns_.define(
        db_.get(),
        "DELETE FROM runs WHERE id IN (SELECT id FROM run_keys WHERE job = ?1 "
        "AND id < ?2) AND outcome IS NOT NULL");
    pruneKeys_.define(
        db_.get(),
        "DELETE FROM run_keys WHERE job = ?1 AND id < ?2 AND NOT EXISTS "
        "(SELECT 1 FROM runs WHERE runs.id = run_keys.id)");
  }

  // A run whose process is gone will never be finished: mark it lost, so
  // that it reads as such even to a later reader on another host.
  void markLostRuns() {
    Statement open = prepare(
        "SELECT id, host, pid, start_ms FROM runs "
        "WHERE outcome IS NULL");
    std::vector<std::int64_t> lost;
    while (sqlite3_step(open.get()) == SQLITE_ROW) {
      if (!runMayBeGoing(sqlite3_column_int64(open.get(), 0),
                         columnText(open.get(), 1),
                         sqlite3_column_int64(open.get(), 2),
                         sqlite3_column_int64(open.get(), 3))) {
        lost.push_back(sqlite3_column_int64(open.get(), 0));
      }
    }
    open.reset();
    if (lost.empty()) return;
    // One transaction: a file another program holds would otherwise make
    // each row wait out the busy timeout. Readers tell lost rows by
    // themselves, so a failure here loses nothing.
    Statement mark = prepare(
        "UPDATE runs SET outcome = 'lost' WHERE id = ?1 AND "
        "outcome IS NULL");
    if (sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      return;
    }
    for (const std::int64_t id : lost) {
      Binder update(mark.get());
      update.bind(id);
      update.step();
    }
    if (sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  bool runMayBeGoing(std::int64_t id, const std::string& host, std::int64_t pid,
                     std::int64_t startMs) const {
    // A ledger file is one host's: a run another host started here cannot
    // be checked, and that host no longer writes to this file. A row with
    // our own pid is ours only if this ledger started it: the pid may have
    // been an earlier process's (pid 1 in a restarted container). A writer
    // is the only one of its process, so it knows its runs.
    if (host != options_.hostName) return false;
    if (access_ == Access::ReadWrite && pid == options_.pid) {
      return open_.contains(id);
    }
    return processMayOwnRun(pid, startMs);
  }

  // A claim that did not start: its row and its key.
  bool dropClaim(std::int64_t id) {
    std::string job;
    {
      Binder remove(dropClaim_.get());
      remove.bind(id);
      int code = remove.step();
      if (code == SQLITE_ROW) {
        job = columnText(dropClaim_.get(), 0);
        code = remove.step();
      }
      if (code != SQLITE_DONE) return false;
    }
    if (job.empty()) return true;
    Binder remove(dropKey_.get());
    return remove.bind(job).bind(id).step() == SQLITE_DONE;
  }

  // Inserts the started rows, in one transaction when there are several;
  // when any fails, none is recorded.
  void startRunsLocked(std::vector<Claim>& claims) {
    std::string failure;
    const bool batch = claims.size() > 1;
    try {
      if (batch && !step(begin_.get())) failure = writeError(databaseError());
      std::optional<std::int64_t> id;
      if (batch && failure.empty() && !(id = inserts_->nextId())) {
        failure = writeError(databaseError());
      }
      for (std::size_t i = 0; failure.empty() && i < claims.size(); ++i) {
        if (!inserts_->insertRun(claims[i].ticket, nullptr, id)) {
          failure = writeError(databaseError());
        } else {
          claims[i].ticket.id = sqlite3_last_insert_rowid(db_.get());
          if (id) ++*id;
        }
      }
      if (failure.empty() && batch && !step(commit_.get())) {
        failure = writeError(databaseError());
      }
      if (!failure.empty()) abandonTransaction();
    } catch (const std::exception& e) {
      abandonTransaction();
      failure = writeError(e.what());
    }
    for (Claim& claim : claims) {
      if (!failure.empty()) {
        claim.ticket.id = 0;
        claim.status = ClaimStatus::Unrecorded;
        claim.message = failure;
        continue;
      }
      claim.status = ClaimStatus::Claimed;
      open_.insert(claim.ticket.id);
    }
  }

  // SQLite calls it after every commit of the writing connection, with
  // mutex_ held.
  static int afterCommit(void* self, sqlite3* db, const char* name, int pages) {
    static_cast<SqliteLedger*>(self)->walPages_.store(
        pages, std::memory_order_relaxed);
    if (pages >= kBackstopCheckpointPages) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                nullptr);
    }
    return SQLITE_OK;
  }

  // Prunes the jobs whose turn it is, after their ends were written.
  // The upkeep an opening left (see OpenFlags::upkeepByRuns). The ids
  // count the runs of every process, so it comes as often whichever
  // process records; one that fails waits for the next turn, and what it
  // leaves is only more rows than `keep` for a while.
  void upkeepAfterLocked(const std::vector<FinishedRun>& runs) {
    const bool due =
        std::any_of(runs.begin(), runs.end(), [](const FinishedRun& run) {
          return run.ticket.id > 0 && run.ticket.id % kUpkeepEvery == 0;
        });
    if (!due || sqlite3_get_autocommit(db_.get()) == 0) return;
    try {
      markLostRuns();
      pruneLocked(options_.keep);
    } catch (const std::exception&) {
    }
  }

  void pruneAfterEnds(const std::vector<FinishedRun>& runs) {
    for (const FinishedRun& run : runs) {
      const std::string& job = run.ticket.job;
      auto [entry, added] = sincePrune_.try_emplace(
          job,
          static_cast<unsigned>(std::hash<std::string>{}(job) % kPruneEvery));
      if (++entry->second < kPruneEvery) continue;
      entry->second = 0;
      // A failed prune waits for the job's next turn.
      pruneJob(job, std::max<std::size_t>(options_.keep, 1));
    }
  }

  bool step(sqlite3_stmt* statement) {
    return Binder(statement).step() == SQLITE_DONE;
  }

  // Rolls back whatever transaction a failure left open.
  void abandonTransaction() {
    if (sqlite3_get_autocommit(db_.get()) == 0) step(rollback_.get());
  }

  // In one transaction when there are several; all or none.
  WriteResult writeFinishesLocked(const std::vector<FinishedRun>& runs) {
    const bool batch = runs.size() > 1;
    if (batch && !step(begin_.get())) {
      return {false, writeError(databaseError())};
    }
    std::optional<std::int64_t> id;
    if (batch && !(id = inserts_->nextId())) {
      WriteResult result{false, writeError(databaseError())};
      abandonTransaction();
      return result;
    }
    // Whole runs (the usual end of a short run) go kRowsPerInsert to a
    // statement; anything else in between keeps its place.
    std::size_t whole = 0;  // runs[whole, i) wait to be inserted
    for (std::size_t i = 0; i <= runs.size(); ++i) {
      const bool more = i < runs.size();
      if (batch && more && runs[i].ticket.id == 0) {
        if (i + 1 - whole < kRowsPerInsert) continue;
        if (!inserts_->insertWholeRuns(runs, whole, i + 1, *id)) {
          WriteResult result{false, writeError(databaseError())};
          abandonTransaction();
          return result;
        }
        whole = i + 1;
        continue;
      }
      if (batch && i - whole > 1) {
        if (!inserts_->insertWholeRuns(runs, whole, i, *id)) {
          WriteResult result{false, writeError(databaseError())};
          abandonTransaction();
          return result;
        }
        whole = i;
      }
      for (; whole < i; ++whole) {
        WriteResult result =
            writeFinishLocked(runs[whole].ticket, runs[whole].end, id);
        if (!result.ok) {
          abandonTransaction();
          return result;
        }
      }
      if (!more) break;
      WriteResult result = writeFinishLocked(runs[i].ticket, runs[i].end, id);
      if (!result.ok) {
        abandonTransaction();
        return result;
      }
      whole = i + 1;
    }
    pruneAfterEnds(runs);
    if (batch && !step(commit_.get())) {
      WriteResult result{false, writeError(databaseError())};
      abandonTransaction();
      return result;
    }
    return {};
  }

  // `id`, in a batch: the id its next whole row takes, moved on by one.
  WriteResult writeFinishLocked(const RunTicket& ticket, const RunEnd& end,
                                std::optional<std::int64_t>& id) {
    if (ticket.id != 0) {
      Binder update(finishRun_.get());
      update.bind(ticket.id)
          .bind(end.endMs)
          .bind(runOutcomeName(end.outcome))
          .bind(end.durationSeconds)
          .bind(firstLine(end.error))
          .bind(ticket.startMs);
      if (update.step() != SQLITE_DONE) {
        return {false, writeError(databaseError())};
      }
      if (sqlite3_changes(db_.get()) > 0) return {};
    }
    // The start was never recorded (or its row is gone): write it whole.
    if (!inserts_->insertRun(ticket, &end, id)) {
      return {false, writeError(databaseError())};
    }
    if (id) ++*id;
    return {};
  }

  void keepPending(const FinishedRun& run) {
    if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
    pending_.push_back(run);
  }

  // Retries the finishes that failed before, all at once.
  WriteResult flushPendingLocked() {
    if (pending_.empty()) return {};
    WriteResult result = writeFinishesLocked(pending_);
    if (result.ok) pending_.clear();
    return result;
  }

  // Keeps the newest `keep` (zero too) of the job's keyed runs.
  bool pruneJob(std::string_view job, std::size_t keep) {
    std::int64_t below = INT64_MAX;
    if (keep > 0) {
      Binder query(pruneFrom_.get());
      query.bind(job).bind(static_cast<std::int64_t>(keep - 1));
      const int code = query.step();
      if (code == SQLITE_DONE) return true;  // no more than `keep`
      if (code != SQLITE_ROW) return false;
      below = sqlite3_column_int64(pruneFrom_.get(), 0);
    }
    Binder runs(pruneRuns_.get());
    if (runs.bind(job).bind(below).step() != SQLITE_DONE) return false;
    Binder keys(pruneKeys_.get());
    return keys.bind(job).bind(below).step() == SQLITE_DONE;
  }

  LedgerOptions options_;
  Access access_;
  OpenFlags flags_;
  Database db_;
  std::optional<TailKeys> keys_;       // with db_, its statements closed first
  std::optional<LedgerReads> reads_;   // with keys_
  std::optional<RunInserts> inserts_;  // with keys_
  std::mutex mutex_;
  // maintain()'s own connection, closed before db_ (the last connection to
  // close checkpoints and removes the WAL).
  std::mutex checkpointMutex_;
  Database checkpointDb_;
  std::atomic<int> walPages_{0};
  LazyStatement begin_, commit_, rollback_, noteJob_, finishRun_, restartWal_,
      pruneFrom_, pruneRuns_, pruneKeys_, dropClaim_, dropKey_, skipClaim_;
  std::vector<FinishedRun> pending_;
  std::unordered_set<std::int64_t> open_;  // started here, not yet finished
  std::unordered_map<std::string, unsigned> sincePrune_;
};

}  // namespace

std::unique_ptr<Ledger> open(LedgerOptions options, Ledger::Access access,
                             OpenFlags flags) {
  return std::make_unique<SqliteLedger>(std::move(options), access, flags);
}

std::vector<std::optional<JobState>> jobStates(
    Ledger& ledger, const std::vector<std::string_view>& jobs) {
  return static_cast<SqliteLedger&>(ledger).jobStates(jobs);
}

std::optional<std::string> whyNoRecord(std::string_view target) {
  const std::string inMemory = "an in-memory database keeps no record";
  const std::string temporary = "a temporary database keeps no record";
  if (target == ":memory:") return inMemory;
  if (target.empty()) return temporary;
  if (!target.starts_with("file:")) return std::nullopt;
  const std::size_t mark = target.find_first_of("?#");
  const std::size_t pathEnd =
      mark == std::string_view::npos ? target.size() : mark;
  const std::string_view path = target.substr(5, pathEnd - 5);
  const std::string_view query =
      mark == std::string_view::npos || target[mark] == '#'
          ? std::string_view()
          : target.substr(mark + 1, target.find('#', mark) - mark - 1);
  if (path == ":memory:" || uriParameter(query, "mode") == "memory" ||
      uriParameter(query, "vfs") == "memdb") {
    return inMemory;
  }
  if (path.empty()) return temporary;
  if (uriParameter(query, "mode") == "ro" ||
      uriParameter(query, "immutable") == "1") {
    return "a read-only database keeps no record";
  }
  return std::nullopt;
}

}  // namespace sqliteledger
