// libsystemd, opened when a service manager listens (NOTIFY_SOCKET) instead
// of at start: the program does not link it, so that the other modes do
// not load it and the compression and crypto libraries it needs. The
// libsystemd functions the code calls are defined in systemd_loader.cpp
// and forward to the library opened there; a new one is added to its list
// there (the link fails until it is).
#pragma once

namespace systemd {

/// Opens Debian's libsystemd.so.0 once; later calls return at once.
/// Throws std::runtime_error "libsystemd.so.0 cannot be loaded (REASON);
/// the service manager's handshake needs the libsystemd0 package" when it
/// is missing or too old. Callable from any thread.
void load();

}  // namespace systemd
