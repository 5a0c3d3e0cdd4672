// The INSERTs of an SQLite ledger's runs: a row at a time (a start, or a
// run whose start was not recorded), or a batch of whole runs at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "ledger.h"
#include "sqlite_keys.h"
#include "sqlite_statement.h"

namespace sqliteledger {

/// Whole rows per INSERT in a batch of ends: a statement's own cost (its
/// start, its end, its reset) is about that of a row.
inline constexpr std::size_t kRowsPerInsert = 32;

// Uses the connection given, with the caller's lock and transaction; each
// row written is counted to the keys' tail. False on failure, with the
// connection's error saying why.
class RunInserts {
 public:
  /// `db`, `keys` and `options` (the host and the pid of every row) must
  /// outlive the inserts.
  RunInserts(sqlite3* db, TailKeys& keys, const LedgerOptions& options);

  /// Defines the statements of a writing connection; until then every
  /// insert fails.
  void defineStatements();

  std::optional<std::int64_t> nextId();
  bool insertRun(const RunTicket& ticket, const RunEnd* end,
                 std::optional<std::int64_t> id = std::nullopt);
  bool insertWholeRuns(const std::vector<FinishedRun>& runs, std::size_t from,
                       std::size_t to, std::int64_t& id);

 private:
  sqlite3_stmt* insertRunsStatement(std::size_t rows);

  sqlite3* db_;
  TailKeys& keys_;
  const LedgerOptions& options_;
  std::array<std::string, kRowsPerInsert> errorLines_;  // insertWholeRuns
  // By rows, less one.
  std::array<sqlitedb::Statement, kRowsPerInsert> insertRuns_;
  sqlitedb::LazyStatement insertRun_, nextId_;
};

}  // namespace sqliteledger
