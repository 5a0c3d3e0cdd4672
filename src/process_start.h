// Whether a process can be the one that started a run: a ledger's rows
// name the process of each run still going.
#pragma once

#include <cstdint>

namespace sqliteledger {

/// Whether process `pid` can be the one that started a run at `startMs`:
/// it is alive and did not start after the run.
bool processMayOwnRun(std::int64_t pid, std::int64_t startMs);

}  // namespace sqliteledger
