// libmicrohttpd, opened when --http is given instead of at start: the
// program does not link it, so that the other modes do not load it and the
// TLS libraries it needs. The libmicrohttpd functions the code calls are
// defined in microhttpd_loader.cpp and forward to the library opened
// there; a new one is added to its list there (the link fails until it
// is).
#pragma once

namespace microhttpd {

/// Opens Debian's libmicrohttpd.so.12 once; later calls return at once.
/// Throws std::runtime_error "libmicrohttpd.so.12 cannot be loaded
/// (REASON); --http needs the libmicrohttpd12 package" when it is missing
/// or too old. Callable from any thread.
void load();

}  // namespace microhttpd
