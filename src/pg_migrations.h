// The PostgreSQL ledger's schema: its version and its migrations.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct pg_conn;

namespace pgledger {

/// The schema this build writes; a newer database is refused.
inline constexpr int kSchemaVersion = 6;

/// Makes a server's message fit to be shown (no secret, one line).
using MessageCleaner = std::function<std::string(std::string_view)>;

/// Brings the schema of `connection` to kSchemaVersion, one host at a time
/// (an advisory lock), in one transaction. `readOnly` changes nothing and
/// refuses a schema that is missing or older. Throws std::runtime_error
/// whose message is the reason alone; server texts pass through `clean`.
void migrate(pg_conn* connection, bool readOnly, const MessageCleaner& clean);

}  // namespace pgledger
