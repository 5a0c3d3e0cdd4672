// libsystemd opened with dlopen, and the forwarders of the functions we
// call.
#include "systemd_loader.h"

#include <cstdint>

#include <systemd/sd-daemon.h>

#include "shared_library.h"

namespace {

// The soname of Debian's libsystemd0: the ABI the headers we build with
// describe.
constexpr const char* kLibrary = "libsystemd.so.0";

// Every libsystemd function the program calls, as sd-daemon.h declares it.
#define TICKWORK_SYSTEMD_FUNCTIONS(X) \
  X(sd_notify)                        \
  X(sd_watchdog_enabled)

struct Api {
#define TICKWORK_SYSTEMD_POINTER(name) decltype(&::name) name = nullptr;
  TICKWORK_SYSTEMD_FUNCTIONS(TICKWORK_SYSTEMD_POINTER)
#undef TICKWORK_SYSTEMD_POINTER
};

const LibraryApi<Api>& library() {
  static const LibraryApi<Api> opened(
      kLibrary, "libsystemd0", "the service manager's handshake",
      [](SharedLibrary& library, Api& api) {
#define TICKWORK_SYSTEMD_FIND(name) library.find(#name, api.name);
        TICKWORK_SYSTEMD_FUNCTIONS(TICKWORK_SYSTEMD_FIND)
#undef TICKWORK_SYSTEMD_FIND
      });
  return opened;
}

// The notifier loads the library before its first call; getting here
// otherwise is a fault of ours.
const Api& api() { return library().api(); }

}  // namespace

namespace systemd {

void load() { library().load(); }

}  // namespace systemd

// The forwarders, with the linkage and the types sd-daemon.h gives them.

int sd_notify(int unset_environment, const char* state) {
  return api().sd_notify(unset_environment, state);
}
int sd_watchdog_enabled(int unset_environment, uint64_t* usec) {
  return api().sd_watchdog_enabled(unset_environment, usec);
}
