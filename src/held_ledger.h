// An SQLite ledger held by one scheduler: a second holder is refused, its
// claims are answered at once from memory, and every write is made by a
// thread of the ledger's own, so that no call waits for the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "ledger.h"

namespace heldledger {

struct Timing {
  /// A record waits this long for others to join it in one transaction:
  /// what a kill can lose, and how long a run may take for its start and
  /// end to be written as one row. The starts of a pass's runs that have
  /// not begun by then wait while the pass goes on (it can take longer).
  std::chrono::milliseconds gather{20};
  /// How often the ledger's path is checked for a file moved or deleted,
  /// and records that could not be written are tried again.
  std::chrono::milliseconds checkEvery{1000};
  /// How long the last records may wait for a file another program holds
  /// when the ledger closes; what is left then is told to options.warn.
  std::chrono::milliseconds closeWait{3000};
  /// Records kept for a file that cannot be written: at 100 bytes or so
  /// each, about a hundred megabytes. Beyond it the ends of runs are
  /// dropped and counted.
  std::size_t maxWaiting = std::size_t{1} << 20;
};

/// Opens `options.target` read-write as sqliteledger::open does, then takes
/// its lock (LedgerLock). Throws std::runtime_error with the open's message
/// or "Ledger PATH is in use by tickwork (pid N)".
std::unique_ptr<Ledger> open(LedgerOptions options, Timing timing = {});

}  // namespace heldledger
