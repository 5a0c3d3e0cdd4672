// The keys by job of an SQLite ledger's runs, put in from the tail.
#include "sqlite_keys.h"

#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace sqliteledger {
namespace {

// maintain() puts the tail into run_keys once it holds keyAfterRows rows,
// or has waited this long: the tail is what a query by job scans, and each
// batch writes about a page per job in it.
constexpr std::chrono::seconds kIndexEvery{60};
constexpr std::int64_t kKeySlices = 4;

using sqlitedb::Binder;
using sqlitedb::columnText;
using sqlitedb::Statement;

}  // namespace

TailKeys::TailKeys(sqlite3* db, std::int64_t keyAfterRows)
    : db_(db), keyAfterRows_(keyAfterRows) {
  begin_.define(db_, "BEGIN IMMEDIATE");
  commit_.define(db_, "COMMIT");
  rollback_.define(db_, "ROLLBACK");
  // OR IGNORE: keys of slices made before a stop (see keySlice).
  indexTail_.define(
      db_,
      "INSERT OR IGNORE INTO run_keys (job, id, manual, due) SELECT job, "
      "id, manual, due FROM runs WHERE id > ?1 AND id <= ?2 ORDER BY job, "
      "id");
  keySlice_.define(
      db_,
      "INSERT OR IGNORE INTO run_keys (job, id, manual, due) SELECT job, "
      "id, manual, due FROM runs WHERE id > ?1 AND id <= ?2 AND job >= ?3 "
      "AND (?4 IS NULL OR job < ?4) ORDER BY job, id");
  setKeysEnd_.define(db_, "UPDATE run_keys_end SET id = ?1");
}

std::int64_t TailKeys::end() const {
  return queryInt("SELECT id FROM run_keys_end");
}

std::int64_t TailKeys::maxId() const {
  return queryInt("SELECT coalesce(max(id), 0) FROM runs");
}

std::int64_t TailKeys::queryInt(const char* sql) const {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db_));
  }
  const Statement statement(raw);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    throw std::runtime_error(sqlite3_errmsg(db_));
  }
  return sqlite3_column_int64(statement.get(), 0);
}

bool TailKeys::step(sqlite3_stmt* statement) {
  return Binder(statement).step() == SQLITE_DONE;
}

// Rolls back whatever transaction a failure left open.
void TailKeys::abandonTransaction() {
  if (sqlite3_get_autocommit(db_) == 0) step(rollback_.get());
}

// Sorted, so that each job's keys are written together; false on failure,
// the tail kept.
bool TailKeys::keyAll() {
  indexedAt_ = std::chrono::steady_clock::now();
  keying_.reset();
  try {
    if (!step(begin_.get())) return false;
    const std::int64_t from = end();
    const std::int64_t to = maxId();
    bool ok = true;
    if (to > from) {
      Binder insert(indexTail_.get());
      ok = insert.bind(from).bind(to).step() == SQLITE_DONE;
      if (ok) {
        Binder update(setKeysEnd_.get());
        ok = update.bind(to).step() == SQLITE_DONE;
      }
    }
    if (ok && step(commit_.get())) {
      tailRows_ = 0;
      return true;
    }
  } catch (const std::exception&) {
  }
  abandonTransaction();
  return false;
}

bool TailKeys::maintain() {
  if (!keying_ &&
      (tailRows_ >= keyAfterRows_ ||
       (tailRows_ > 0 &&
        std::chrono::steady_clock::now() - indexedAt_ >= kIndexEvery))) {
    if (!startKeying()) return false;
  }
  // A slice a call: the writes wait for each, not for the whole tail.
  return !keying_ || keySlice();
}

// Takes the tail as it is now to be keyed in kKeySlices slices of the
// jobs' names, each a transaction of its own: one of some 150,000 jobs'
// keys, written together, held the file for seconds. The slices' keys
// are above run_keys_end until the last: read from the tail meanwhile.
bool TailKeys::startKeying() {
  indexedAt_ = std::chrono::steady_clock::now();
  try {
    Keying keying;
    keying.from = end();
    keying.to = maxId();
    if (keying.to <= keying.from) {
      tailRows_ = 0;
      return true;
    }
    const std::int64_t jobs = queryInt("SELECT count(*) FROM jobs");
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT name FROM jobs ORDER BY name LIMIT 1 "
                           "OFFSET ?1",
                           -1, &raw, nullptr) != SQLITE_OK) {
      return false;
    }
    const Statement bound(raw);
    for (std::int64_t k = 1; jobs >= kKeySlices && k < kKeySlices; ++k) {
      Binder query(bound.get());
      query.bind(jobs * k / kKeySlices);
      if (query.step() != SQLITE_ROW) return false;
      keying.bounds.push_back(columnText(bound.get(), 0));
    }
    tailRows_ = 0;
    keying_ = std::move(keying);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Keys the next slice; the last one moves run_keys_end. A failed slice
// is tried again by the next call.
bool TailKeys::keySlice() {
  Keying& keying = *keying_;
  const bool last = keying.slice == keying.bounds.size();
  try {
    if (!step(begin_.get())) return false;
    Binder insert(keySlice_.get());
    insert.bind(keying.from)
        .bind(keying.to)
        .bind(keying.slice == 0
                  ? std::string_view()
                  : std::string_view(keying.bounds[keying.slice - 1]));
    if (last) {
      insert.bindNull();
    } else {
      insert.bind(std::string_view(keying.bounds[keying.slice]));
    }
    bool ok = insert.step() == SQLITE_DONE;
    if (ok && last) {
      Binder update(setKeysEnd_.get());
      ok = update.bind(keying.to).step() == SQLITE_DONE;
    }
    if (ok && step(commit_.get())) {
      if (last) {
        keying_.reset();
      } else {
        ++keying.slice;
      }
      return true;
    }
  } catch (const std::exception&) {
  }
  abandonTransaction();
  return false;
}

}  // namespace sqliteledger
