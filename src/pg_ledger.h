// The run ledger on a PostgreSQL server, shared by a fleet: claims per due
// second, no overlap across hosts, heartbeats and lost runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ledger.h"

namespace pgledger {

/// Connects, and for ReadWrite migrates the schema and registers this
/// process as a host. Throws std::runtime_error "Cannot open ledger
/// '<redacted target>': <why>".
std::unique_ptr<Ledger> open(LedgerOptions options, Ledger::Access access);

}  // namespace pgledger
