// The queries of an SQLite ledger: a job's last runs, the newest run of
// each job and the jobs' states, each reading the keys and the tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "ledger.h"
#include "sqlite_keys.h"
#include "sqlite_statement.h"

namespace sqliteledger {

// Uses the connection given, with the caller's lock held; each query is
// prepared for its call. The rows above the keys' end (the tail) are read
// by row id, so a batch keyed meanwhile by another connection is read
// from the tail still, and not twice.
class LedgerReads {
 public:
  /// Whether the run of a row with no outcome may still be going; a run
  /// that may not reads as lost.
  using MayBeGoing =
      std::function<bool(std::int64_t id, const std::string& host,
                         std::int64_t pid, std::int64_t startMs)>;

  /// `db` and `keys` must outlive the reads. A failed read of runs throws
  /// std::runtime_error with `failure` before the database's message.
  LedgerReads(sqlite3* db, const TailKeys& keys, std::string failure,
              MayBeGoing mayBeGoing);

  /// Ledger::lastRuns and Ledger::newestRuns.
  std::vector<RunRecord> lastRuns(std::string_view job,
                                  std::size_t count) const;
  std::vector<std::optional<RunRecord>> newestRuns(
      const std::vector<std::string_view>& jobs) const;
  /// Ledger::jobState of each of `jobs`, with one read of the tail for all.
  /// Throws std::runtime_error with the database's message.
  std::vector<std::optional<JobState>> jobStates(
      const std::vector<std::string_view>& jobs) const;

 private:
  [[noreturn]] void fail(const std::string& why) const;
  RunRecord readRun(sqlite3_stmt* statement) const;
  void readRuns(sqlitedb::Binder& query, std::vector<RunRecord>& runs) const;

  sqlite3* db_;
  const TailKeys& keys_;
  std::string failure_;
  MayBeGoing mayBeGoing_;
};

}  // namespace sqliteledger
