// SQLite, opened when a SQLite ledger is opened instead of at start: the
// program does not link it, so that the modes without a ledger (--version,
// --next, --list, --validate, --no-ledger) do not load it. The SQLite
// functions the code calls are defined in sqlite_loader.cpp and forward to
// the library opened there; a new one is added to its list there (the link
// fails until it is).
#pragma once

namespace sqlite {

/// Opens Debian's libsqlite3.so.0 once; later calls return at once.
/// Throws std::runtime_error "libsqlite3.so.0 cannot be loaded (REASON); a
/// SQLite ledger needs the libsqlite3-0 package" when it is missing or too
/// old. Callable from any thread.
void load();

}  // namespace sqlite
