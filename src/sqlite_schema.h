// The tables of an SQLite ledger file, and their migrations from the
// layouts of earlier versions.
#pragma once

#include <sqlite3.h>

namespace sqliteledger {

/// 'tick': marks the file as ours, so another program's database is
/// refused.
inline constexpr int kApplicationId = 0x7469636b;

/// Reads the schema version and, with `migrate`, brings it up to
/// kSchemaVersion (sqlite_ledger.h) in one transaction. Throws
/// std::runtime_error with why the file cannot be used: another program's,
/// a newer tickwork's, an older one's that may not be migrated, or the
/// database's own error. True when the file was current already.
bool migrateSchema(sqlite3* db, bool migrate);

}  // namespace sqliteledger
