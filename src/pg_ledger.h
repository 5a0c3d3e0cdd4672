// The run ledger on a PostgreSQL server, shared by a fleet: claims per due
// second, no overlap across hosts, heartbeats and lost runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ledger.h"

namespace pgledger {

/// The schema this build writes; a newer database is refused.
inline constexpr int kSchemaVersion = 3;

/// A postgresql:// or postgres:// URI, or a libpq key=value string (the
/// first word is a keyword followed by '='). A file whose name looks like
/// one is written as ./name.
bool isConnectionString(std::string_view target);

/// `target` fit to be shown: every password (and sslpassword) is "***".
std::string redact(std::string_view target);

/// `text` (an error of libpq or the server) with every password of
/// `target`, and `target` itself, taken out.
std::string scrub(std::string_view text, std::string_view target);

/// Connects, and for ReadWrite migrates the schema and registers this
/// process as a host. Throws std::runtime_error "Cannot open ledger
/// '<redacted target>': <why>".
std::unique_ptr<Ledger> open(LedgerOptions options, Ledger::Access access);

}  // namespace pgledger
