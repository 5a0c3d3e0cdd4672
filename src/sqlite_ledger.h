// The run ledger in an SQLite file: one host, so every claim is granted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger.h"

namespace sqliteledger {

/// The schema this build writes; a newer file is refused.
inline constexpr int kSchemaVersion = 3;

/// How the ledger's holder (held_ledger) wants the file it drives.
struct OpenFlags {
  /// Prune every job while opening; the holder prunes on its own thread.
  bool pruneAtOpen = true;
  /// Put the rows not yet found by job into the keys while opening, so
  /// that reading the jobs' states at start reads no long tail; the holder
  /// does, a --run does not wait for it.
  bool indexAtOpen = false;
  /// maintain() keys the tail once it holds this many rows (or after a
  /// minute); tests make it small.
  std::int64_t keyAfterRows = std::int64_t{1} << 21;
  /// Keep a finish that could not be written and write it with the next
  /// call; the holder keeps and retries its records itself.
  bool keepFailedWrites = true;
  /// The page cache of the writing connection, in KiB. The holder, which
  /// writes every run of a second in a few batches, keeps the pages those
  /// touch: re-reading them from the OS cost it a third of its time.
  int cacheKiB = 512;
  /// How long a write waits for another connection's lock before it fails.
  /// The holder, whose records wait anyway, fails fast and tries again.
  int busyTimeoutMs = 2000;
  /// At close, copy even a small WAL into the file. Off, a WAL of fewer
  /// than a hundred pages is left for the next opener to go on with: the
  /// copy costs two fsyncs, and the next writer's new WAL two more, which
  /// a --run, coming and going, would pay every time. Either way the file
  /// is as durable as synchronous=NORMAL makes it.
  bool checkpointAtClose = true;
  /// Opening marks no lost runs and prunes nothing; the runs whose ids are
  /// multiples of kUpkeepEvery do both after their ends instead. For a
  /// process that records a run and ends (--run), whose open would
  /// otherwise scan every run in the file each time.
  bool upkeepByRuns = false;
};

/// With OpenFlags::upkeepByRuns: one run in this many does the upkeep.
inline constexpr std::int64_t kUpkeepEvery = 64;

/// Opens (ReadWrite: creates and migrates) the file `options.target`.
/// Throws std::runtime_error "Cannot open ledger '<path>': <why>".
std::unique_ptr<Ledger> open(LedgerOptions options, Ledger::Access access,
                             OpenFlags flags = {});

/// Ledger::jobState for each of `jobs` of an SQLite `ledger` opened by
/// open() above, reading the rows not yet keyed once for all; nullopt for
/// each when it cannot be read.
std::vector<std::optional<JobState>> jobStates(
    Ledger& ledger, const std::vector<std::string_view>& jobs);

/// Why SQLite would keep no record at `target`, or nothing when it would:
/// ":memory:", an empty name (a temporary database) and file: URIs (which
/// Debian's SQLite reads as such) in memory, temporary or read-only.
std::optional<std::string> whyNoRecord(std::string_view target);

}  // namespace sqliteledger
