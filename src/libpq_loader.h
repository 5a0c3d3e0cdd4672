// libpq, opened when a PostgreSQL ledger is named instead of at start: the
// program does not link it, so that the modes without one do not load it
// and the thirty-odd libraries it needs (TLS, Kerberos, LDAP). The libpq
// functions the code calls are defined in libpq_loader.cpp and forward to
// the library opened there; a new one is added to its list there (the link
// fails until it is).
#pragma once

namespace libpq {

/// Opens Debian's libpq.so.5 once; later calls return at once. Throws
/// std::runtime_error "libpq.so.5 cannot be loaded (REASON); a PostgreSQL
/// ledger needs the libpq5 package" when it is missing or too old.
/// Callable from any thread.
void load();

}  // namespace libpq
