// The INSERTs of an SQLite ledger's runs.
#include "sqlite_inserts.h"

#include <iterator>
#include <string_view>

namespace sqliteledger {
namespace {

using sqlitedb::Binder;
using sqlitedb::Statement;

}  // namespace

RunInserts::RunInserts(sqlite3* db, TailKeys& keys,
                       const LedgerOptions& options)
    : db_(db), keys_(keys), options_(options) {}

void RunInserts::defineStatements() {
  // Ids above every key, even when the newest rows were deleted: a row
  // at or below run_keys_end would be read neither from the tail nor
  // from the keys. A batch binds its ids, read once (nextId_).
  insertRun_.define(
      db_,
      "INSERT INTO runs (id, job, due, manual, host, pid, start_ms, end_ms, "
      "outcome, duration, error, attempt) "
      "VALUES (coalesce(?12, (SELECT max((SELECT coalesce(max(id), 0) FROM "
      "runs), (SELECT id FROM run_keys_end)) + 1)), "
      "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  nextId_.define(db_,
                 "SELECT max((SELECT coalesce(max(id), 0) FROM runs), "
                 "(SELECT id FROM run_keys_end)) + 1");
}

// The id the next row of a transaction takes; nothing on failure.
std::optional<std::int64_t> RunInserts::nextId() {
  Binder query(nextId_.get());
  if (query.step() != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(nextId_.get(), 0);
}

// A started row when `end` is null, else the whole run; with `id`, or
// the next one when none is given.
bool RunInserts::insertRun(const RunTicket& ticket, const RunEnd* end,
                           std::optional<std::int64_t> id) {
  Binder insert(insertRun_.get());
  insert.bindStable(ticket.job)
      .bind(ticket.dueSecond)
      .bind(std::int64_t{ticket.manual ? 1 : 0})
      .bindStable(options_.hostName)
      .bind(options_.pid)
      .bind(ticket.startMs);
  if (end == nullptr) {
    insert.bindNull().bindNull().bindNull().bind(std::string_view());
  } else {
    insert.bind(end->endMs).bind(runOutcomeName(end->outcome));
    if (end->outcome == RunOutcome::Skipped) {
      insert.bindNull();
    } else {
      insert.bind(end->durationSeconds);
    }
    insert.bind(firstLine(end->error));
  }
  insert.bind(static_cast<std::int64_t>(ticket.attempt)).bind(id);
  if (insert.step() != SQLITE_DONE) return false;
  keys_.added(1);
  return true;
}

// The INSERT of `rows` whole rows (at most kRowsPerInsert), prepared at
// its first use. The host and the pid, the same in every row, are bound
// once as ?1 and ?2.
sqlite3_stmt* RunInserts::insertRunsStatement(std::size_t rows) {
  Statement& statement = insertRuns_[rows - 1];
  if (!statement) {
    std::string sql =
        "INSERT INTO runs (id, job, due, manual, host, pid, start_ms, "
        "end_ms, outcome, duration, error, attempt) VALUES ";
    // ?1 the host, ?2 the pid; each row's own ten after them.
    constexpr int kColumn[] = {0, 1, 2, 3, -1, -2, 4, 5, 6, 7, 8, 9};
    for (std::size_t row = 0; row < rows; ++row) {
      sql += row == 0 ? "(" : ", (";
      for (std::size_t c = 0; c < std::size(kColumn); ++c) {
        if (c > 0) sql += ", ";
        sql += '?';
        sql += std::to_string(kColumn[c] < 0 ? -kColumn[c]
                                             : 3 + static_cast<int>(row) * 10 +
                                                   kColumn[c]);
      }
      sql += ')';
    }
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw,
                       nullptr);
    statement.reset(raw);
  }
  return statement.get();
}

// Inserts runs[from, to), at most kRowsPerInsert of them, as whole rows
// with the ids from `id` on.
bool RunInserts::insertWholeRuns(const std::vector<FinishedRun>& runs,
                                 std::size_t from, std::size_t to,
                                 std::int64_t& id) {
  Binder insert(insertRunsStatement(to - from));
  insert.bindStable(options_.hostName).bind(options_.pid);
  for (std::size_t i = from; i < to; ++i) {
    const RunTicket& ticket = runs[i].ticket;
    const RunEnd& end = runs[i].end;
    std::string& error = errorLines_[i - from];
    error = firstLine(end.error);
    insert.bind(id++)
        .bindStable(ticket.job)
        .bind(ticket.dueSecond)
        .bind(std::int64_t{ticket.manual ? 1 : 0})
        .bind(ticket.startMs)
        .bind(end.endMs)
        .bindStable(runOutcomeName(end.outcome));
    if (end.outcome == RunOutcome::Skipped) {
      insert.bindNull();
    } else {
      insert.bind(end.durationSeconds);
    }
    insert.bindStable(error).bind(static_cast<std::int64_t>(ticket.attempt));
  }
  if (insert.step() != SQLITE_DONE) return false;
  keys_.added(static_cast<std::int64_t>(to - from));
  return true;
}

}  // namespace sqliteledger
