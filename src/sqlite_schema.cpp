// The tables of an SQLite ledger file, and their migrations.
#include "sqlite_schema.h"

#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

#include "sqlite_ledger.h"
#include "sqlite_statement.h"

namespace sqliteledger {
namespace {

// kMigrations[v] takes the schema from version v to v + 1.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE jobs (
  name TEXT PRIMARY KEY NOT NULL,
  cron TEXT NOT NULL DEFAULT '',
  script TEXT NOT NULL DEFAULT '',
  timeout REAL NOT NULL DEFAULT 0,
  first_seen_ms INTEGER NOT NULL
);
CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  job TEXT NOT NULL,
  due INTEGER NOT NULL,
  manual INTEGER NOT NULL DEFAULT 0,
  host TEXT NOT NULL,
  pid INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER,
  outcome TEXT,
  duration REAL,
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX runs_by_job ON runs (job, manual, due);
)sql",
    R"sql(
ALTER TABLE runs ADD COLUMN attempt INTEGER NOT NULL DEFAULT 1;
)sql",
    // The index of runs by job becomes a table filled in batches (see
    // sqlite_keys.h); every row there is, the tail is empty.
    R"sql(
CREATE TABLE run_keys (
  job TEXT NOT NULL,
  id INTEGER NOT NULL,
  manual INTEGER NOT NULL,
  due INTEGER NOT NULL,
  PRIMARY KEY (job, id)
) WITHOUT ROWID;
INSERT INTO run_keys (job, id, manual, due)
  SELECT job, id, manual, due FROM runs ORDER BY job, id;
DROP INDEX runs_by_job;
CREATE TABLE run_keys_end (id INTEGER NOT NULL);
INSERT INTO run_keys_end (id) SELECT coalesce(max(id), 0) FROM runs;
)sql",
};
// Ties the version number to the list: migrateSchema indexes kMigrations up to kSchemaVersion, so
// a new migration and a raised version have to come together.
static_assert(std::size(kMigrations) == kSchemaVersion);

[[noreturn]] void fail(const std::string& why) {
  throw std::runtime_error(why);
}

// Reads the connection's last error, so it must run before another call on db replaces it. The
// system's reason is added only when the file could not be opened, as in "... (Permission
// denied)".
std::string databaseError(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  const int system = sqlite3_system_errno(db);
  if (sqlite3_errcode(db) == SQLITE_CANTOPEN && system != 0) {
    text += std::string(" (") + std::strerror(system) + ")";
  }
  return text;
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(databaseError(db));
  }
}

// Returns the first column of the first row, so it serves any query with a single integer result,
// such as the count in checkOwner.
int pragmaInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    fail(databaseError(db));
  }
  const sqlitedb::Statement statement(raw);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) fail(databaseError(db));
  return sqlite3_column_int(statement.get(), 0);
}

void checkOwner(sqlite3* db, int version) {
  const int application = pragmaInt(db, "PRAGMA application_id");
  if (application == kApplicationId) return;
  const int tables =
      pragmaInt(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
  // A file without our id passes only when it is blank: id 0, version 0 and no tables. With id 0,
  // version 0 and two tables it is refused, before a migration could add tables to it.
  if (application != 0 || version != 0 || tables != 0) {
    fail("it is not a tickwork ledger");
  }
}

[[noreturn]] void refuseNewer(int version) {
  fail("its schema version " + std::to_string(version) +
       " is newer than this tickwork understands (" +
       std::to_string(kSchemaVersion) + ")");
}

}  // namespace

// Checks the version and owner without a write lock first, so a current file is accepted without
// waiting for writers. Only an outdated or blank file goes on to the transaction.
bool migrateSchema(sqlite3* db, bool migrate) {
  int version = pragmaInt(db, "PRAGMA user_version");
  checkOwner(db, version);
  if (version > kSchemaVersion) refuseNewer(version);
  if (version == kSchemaVersion) return true;
  if (!migrate) {
    // Nothing to migrate in place; an older layout is never read.
    fail(version == 0 ? "nothing has been recorded in it yet"
                      : "its schema is older than this tickwork reads");
  }
  // IMMEDIATE takes the write lock now, so the version read next cannot be changed by another
  // process before COMMIT.
  exec(db, "BEGIN IMMEDIATE");
  try {
    // Another process may have migrated while we waited for the lock.
    version = pragmaInt(db, "PRAGMA user_version");
    checkOwner(db, version);
    if (version > kSchemaVersion) refuseNewer(version);
    // From version 1 this runs kMigrations[1] and then kMigrations[2]. If another process has
    // already finished, the version is 3 and no migration runs.
    for (; version < kSchemaVersion; ++version) {
      exec(db, kMigrations[version]);
    }
    // Both numbers are written inside the transaction, so a rollback undoes them together with the
    // tables and no half-migrated file carries the new version.
    exec(db,
         ("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
    exec(db,
         ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    exec(db, "COMMIT");
  } catch (...) {
    // Calls sqlite3_exec directly, since exec() would throw on a failed ROLLBACK and hide the
    // error being passed on.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return false;
}

}  // namespace sqliteledger
