// The queries of an SQLite ledger's runs and jobs.
#include "sqlite_reads.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace sqliteledger {
namespace {

// Answers queries about runs and jobs from two sources that meet at the row id returned by
// keys_.end(): older rows are found through run_keys, newer ones by reading the end of runs. The
// per-job queries fetch that id once and use it for both halves. Whole runs are selected with this
// column list and pass through readRuns to readRun, while jobStates builds its answer from
// aggregates. Nothing is cached between calls, so each answer reflects the file at the time of its
// queries.
constexpr const char* kRunColumns =
    "id, job, due, manual, host, pid, start_ms, end_ms, outcome, duration, "
    "error, attempt";

using sqlitedb::Binder;
using sqlitedb::columnOptionalInt;
using sqlitedb::columnText;
using sqlitedb::errorText;
using sqlitedb::prepare;
using sqlitedb::Statement;

}  // namespace

LedgerReads::LedgerReads(sqlite3* db, const TailKeys& keys, std::string failure,
                         MayBeGoing mayBeGoing)
    : db_(db),
      keys_(keys),
      failure_(std::move(failure)),
      mayBeGoing_(std::move(mayBeGoing)) {}

void LedgerReads::fail(const std::string& why) const {
  throw std::runtime_error(failure_ + why);
}

std::vector<RunRecord> LedgerReads::lastRuns(std::string_view job,
                                             std::size_t count) const {
  // Without the cap, a huge count would turn negative in the cast, and SQLite takes a negative
  // LIMIT as no limit.
  const auto limit =
      static_cast<std::int64_t>(std::min<std::size_t>(count, INT64_MAX));
  std::vector<RunRecord> runs;
  if (job.empty()) {
    // Across all jobs the newest runs are simply the highest ids, so the primary key of runs is
    // enough and the boundary plays no part.
    Statement statement =
        prepare(db_, std::string("SELECT ") + kRunColumns +
                         " FROM runs ORDER BY id DESC LIMIT ?1");
    Binder query(statement.get());
    query.bind(limit);
    readRuns(query, runs);
    return runs;
  }
  // The tail's rows are newer than every keyed one. A batch put into
  // run_keys meanwhile (by another connection) is read from the tail
  // still, and not twice: the keyed rows are read up to `end` only.
  const std::int64_t end = keys_.end();
  {
    Statement statement = prepare(
        db_,
        std::string("SELECT ") + kRunColumns +
            " FROM runs WHERE id > ?1 AND job = ?2 ORDER BY id DESC LIMIT ?3");
    Binder query(statement.get());
    query.bind(end).bind(job).bind(limit);
    readRuns(query, runs);
  }
  // Tail rows are newer than keyed ones, so once they fill the count no keyed row can belong in
  // the answer. A count of 0 also ends here.
  if (runs.size() >= count) return runs;
  Statement statement = prepare(
      db_,
      std::string("SELECT ") + kRunColumns +
          " FROM runs WHERE id IN (SELECT id FROM run_keys WHERE job = ?2 AND "
          "id <= ?1 ORDER BY id DESC LIMIT ?3) ORDER BY id DESC");
  Binder query(statement.get());
  // The values are bound by placeholder number, not by their place in the text: ?1 is the
  // boundary, ?2 the job, ?3 what is left to find. With a count of 10 and 3 runs from the tail,
  // the limit is 7. These rows are appended after the newer ones, which keeps the whole list in
  // descending id order.
  query.bind(end).bind(job).bind(
      static_cast<std::int64_t>(count - runs.size()));
  readRuns(query, runs);
  return runs;
}

// One scan of the tail for all the jobs, then one keyed look-up for each
// job that has no run there: asking job by job would scan the tail once
// for each.
std::vector<std::optional<RunRecord>> LedgerReads::newestRuns(
    const std::vector<std::string_view>& jobs) const {
  const std::int64_t end = keys_.end();
  std::unordered_map<std::string, std::int64_t> inTail;
  {
    Statement statement = prepare(
        db_, "SELECT job, max(id) FROM runs WHERE id > ?1 GROUP BY job");
    Binder query(statement.get());
    query.bind(end);
    int code = SQLITE_ROW;
    while ((code = query.step()) == SQLITE_ROW) {
      inTail.emplace(columnText(statement.get(), 0),
                     sqlite3_column_int64(statement.get(), 1));
    }
    // A scan cut short by an error must not pass for a complete one: a job missing from the map
    // would be answered with an older, keyed run.
    if (code != SQLITE_DONE) fail(errorText(db_));
  }
  Statement byId = prepare(
      db_, std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = ?1");
  // For a job without keys max(id) is NULL, which equals no id, so the query returns no row and
  // the job's entry stays nullopt.
  Statement byKey = prepare(
      db_,
      std::string("SELECT ") + kRunColumns +
          " FROM runs WHERE id = (SELECT max(id) FROM run_keys WHERE job = ?1 "
          "AND id <= ?2)");
  std::vector<std::optional<RunRecord>> newest(jobs.size());
  std::vector<RunRecord> found;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // The vector is reused for each job and readRuns only appends, so a leftover row would be
    // taken for the next job's run.
    found.clear();
    const auto tail = inTail.find(std::string(jobs[i]));
    if (tail != inTail.end()) {
      Binder query(byId.get());
      query.bind(tail->second);
      readRuns(query, found);
    } else {
      Binder query(byKey.get());
      query.bind(jobs[i]).bind(end);
      readRuns(query, found);
    }
    if (!found.empty()) newest[i] = std::move(found.front());
  }
  return newest;
}

RunRecord LedgerReads::readRun(sqlite3_stmt* statement) const {
  RunRecord run;
  // The column numbers here and below follow the order of kRunColumns; a change to that list must
  // be matched here.
  run.id = sqlite3_column_int64(statement, 0);
  run.job = columnText(statement, 1);
  run.dueSecond = sqlite3_column_int64(statement, 2);
  run.manual = sqlite3_column_int64(statement, 3) != 0;
  run.host = columnText(statement, 4);
  run.pid = sqlite3_column_int64(statement, 5);
  run.startMs = sqlite3_column_int64(statement, 6);
  run.endMs = columnOptionalInt(statement, 7);
  // A NULL outcome means that no end was recorded, so the callback decides between Running and
  // Lost. An outcome text that is not recognised also reads as Lost.
  if (sqlite3_column_type(statement, 8) == SQLITE_NULL) {
    run.outcome = mayBeGoing_(run.id, run.host, run.pid, run.startMs)
                      ? RunOutcome::Running
                      : RunOutcome::Lost;
  } else {
    run.outcome =
        outcomeFromText(columnText(statement, 8)).value_or(RunOutcome::Lost);
  }
  if (sqlite3_column_type(statement, 9) != SQLITE_NULL) {
    run.durationSeconds = sqlite3_column_double(statement, 9);
  }
  run.error = columnText(statement, 10);
  // Clamped before the narrowing cast: a stored 0 or -2 reads as attempt 1 instead of wrapping to
  // a huge unsigned number.
  run.attempt = static_cast<std::uint32_t>(
      std::max<std::int64_t>(1, sqlite3_column_int64(statement, 11)));
  return run;
}

// A job is seen once noted or once it has a run; its latest due second
// is of its runs that are not manual. The tail is read once for all.
std::vector<std::optional<JobState>> LedgerReads::jobStates(
    const std::vector<std::string_view>& jobs) const {
  const std::int64_t end = keys_.end();
  std::unordered_map<std::string, std::optional<std::int64_t>> tail;
  {
    // The CASE gives NULL for manual runs and max() skips NULLs. A job with only manual runs in
    // the tail therefore still gets an entry, with no due second, and counts as seen.
    Statement statement =
        prepare(db_,
                "SELECT job, max(CASE WHEN manual = 0 THEN due END) FROM runs "
                "WHERE id > ?1 GROUP BY job");
    Binder query(statement.get());
    query.bind(end);
    int code = SQLITE_ROW;
    while ((code = query.step()) == SQLITE_ROW) {
      tail.emplace(columnText(statement.get(), 0),
                   columnOptionalInt(statement.get(), 1));
    }
    if (code != SQLITE_DONE) throw std::runtime_error(errorText(db_));
  }
  Statement statement =
      prepare(db_,
              "SELECT EXISTS (SELECT 1 FROM jobs WHERE name = ?1) OR "
              "EXISTS (SELECT 1 FROM run_keys WHERE job = ?1), "
              "(SELECT max(due) FROM run_keys WHERE job = ?1 AND manual = 0), "
              "(SELECT first_seen_ms FROM jobs WHERE name = ?1)");
  std::vector<std::optional<JobState>> states(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Binder query(statement.get());
    query.bind(jobs[i]);
    // This SELECT has no FROM and so yields one row even for an unknown job; anything else is a
    // failure, which leaves only this job at nullopt.
    if (query.step() != SQLITE_ROW) continue;
    JobState& state = states[i].emplace();
    state.seen = sqlite3_column_int(statement.get(), 0) != 0;
    state.lastDueSecond = columnOptionalInt(statement.get(), 1);
    state.firstSeenMs = columnOptionalInt(statement.get(), 2);
    const auto recent = tail.find(std::string(jobs[i]));
    if (recent == tail.end()) continue;
    state.seen = true;
    if (recent->second) {
      // The larger due second wins, since a newer run may be for an earlier time: keyed 500 and
      // tail 440 give 500. With no keyed value, value_or makes the result 440.
      state.lastDueSecond = std::max(
          state.lastDueSecond.value_or(*recent->second), *recent->second);
    }
  }
  return states;
}

// Appends without clearing, which lets lastRuns collect its tail rows and keyed rows in one
// vector.
void LedgerReads::readRuns(Binder& query, std::vector<RunRecord>& runs) const {
  int code = SQLITE_ROW;
  while ((code = query.step()) == SQLITE_ROW) {
    runs.push_back(readRun(query.get()));
  }
  if (code != SQLITE_DONE) fail(errorText(db_));
}

}  // namespace sqliteledger
