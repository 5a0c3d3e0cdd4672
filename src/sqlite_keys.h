// The keys by job of an SQLite ledger's runs: the rows above run_keys_end
// (the tail) put into run_keys in sorted batches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "sqlite_statement.h"

namespace sqliteledger {

// Why batches: an index kept by SQLite itself would add an entry to the
// job's own leaf for every run, one page a run for jobs due every second;
// a batch sorted by job writes each job's new keys together. Every query
// by job reads the keys up to end() and the tail above it by row id.
//
// Uses the connection given, with the caller's lock held; failures leave
// the tail as it was (the connection's error says why) for the next call.
class TailKeys {
 public:
  /// `db` must outlive the keys. Keying starts once the tail holds
  /// `keyAfterRows` rows, or has waited a minute.
  TailKeys(sqlite3* db, std::int64_t keyAfterRows);

  /// Rows with a higher id are the tail. Both throw std::runtime_error
  /// with the database's message.
  std::int64_t end() const;
  std::int64_t maxId() const;

  /// Takes the tail as it is now as rows written since the last keying.
  void countTail() { tailRows_ = maxId() - end(); }
  /// `rows` more were written to the tail.
  void added(std::int64_t rows) { tailRows_ += rows; }

  /// Puts the whole tail into run_keys in one transaction.
  bool keyAll();
  /// Starts a keying when one is due, and keys its next slice.
  bool maintain();

 private:
  bool step(sqlite3_stmt* statement);
  void abandonTransaction();
  std::int64_t queryInt(const char* sql) const;
  bool startKeying();
  bool keySlice();

  sqlite3* db_;
  std::int64_t keyAfterRows_;
  sqlitedb::LazyStatement begin_, commit_, rollback_, indexTail_, keySlice_,
      setKeysEnd_;
  // The tail being keyed by maintain(), slice by slice.
  struct Keying {
    std::int64_t from = 0;            // run_keys_end when it began
    std::int64_t to = 0;              // the newest row then
    std::vector<std::string> bounds;  // between slices, in name order
    std::size_t slice = 0;            // the next one
  };
  std::optional<Keying> keying_;
  // Rows written since the tail was last put into run_keys, and when.
  std::int64_t tailRows_ = 0;
  std::chrono::steady_clock::time_point indexedAt_ =
      std::chrono::steady_clock::now();
};

}  // namespace sqliteledger
