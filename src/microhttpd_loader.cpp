// libmicrohttpd opened with dlopen, and the forwarders of the functions we
// call.
#include "microhttpd_loader.h"

#include <cstdarg>

#include <microhttpd.h>

#include "shared_library.h"

namespace {

// The soname of Debian's libmicrohttpd12: the ABI the headers we build
// with describe.
constexpr const char* kLibrary = "libmicrohttpd.so.12";

// Every libmicrohttpd function the program calls, as microhttpd.h declares
// it. MHD_start_daemon takes its options as variable arguments, which
// cannot be forwarded as such: its forwarder calls MHD_start_daemon_va.
#define TICKWORK_MHD_FUNCTIONS(X)                           \
  X(MHD_add_response_header)                                \
  X(MHD_create_response_from_buffer_with_free_callback_cls) \
  X(MHD_destroy_response)                                   \
  X(MHD_get_connection_info)                                \
  X(MHD_get_connection_values)                              \
  X(MHD_get_daemon_info)                                    \
  X(MHD_get_timeout)                                        \
  X(MHD_lookup_connection_value)                            \
  X(MHD_queue_response)                                     \
  X(MHD_run)                                                \
  X(MHD_start_daemon_va)                                    \
  X(MHD_stop_daemon)

struct Api {
#define TICKWORK_MHD_POINTER(name) decltype(&::name) name = nullptr;
  TICKWORK_MHD_FUNCTIONS(TICKWORK_MHD_POINTER)
#undef TICKWORK_MHD_POINTER
};

const LibraryApi<Api>& library() {
  static const LibraryApi<Api> opened(
      kLibrary, "libmicrohttpd12", "--http",
      [](SharedLibrary& library, Api& api) {
#define TICKWORK_MHD_FIND(name) library.find(#name, api.name);
        TICKWORK_MHD_FUNCTIONS(TICKWORK_MHD_FIND)
#undef TICKWORK_MHD_FIND
      });
  return opened;
}

// Every function is reached only after load() succeeded (the server loads
// the library before it starts a daemon, and nothing else can have made
// the arguments); getting here otherwise is a fault of ours.
const Api& api() { return library().api(); }

}  // namespace

namespace microhttpd {

void load() { library().load(); }

}  // namespace microhttpd

// The forwarders, with the linkage and the types microhttpd.h gives them.

MHD_Daemon* MHD_start_daemon(unsigned int flags, uint16_t port,
                             MHD_AcceptPolicyCallback apc, void* apc_cls,
                             MHD_AccessHandlerCallback dh, void* dh_cls, ...) {
  va_list options;
  va_start(options, dh_cls);
  MHD_Daemon* daemon =
      api().MHD_start_daemon_va(flags, port, apc, apc_cls, dh, dh_cls, options);
  va_end(options);
  return daemon;
}
void MHD_stop_daemon(MHD_Daemon* daemon) { api().MHD_stop_daemon(daemon); }
MHD_Result MHD_run(MHD_Daemon* daemon) { return api().MHD_run(daemon); }
MHD_Result MHD_get_timeout(MHD_Daemon* daemon,
                           MHD_UNSIGNED_LONG_LONG* timeout) {
  return api().MHD_get_timeout(daemon, timeout);
}
// The two queries below take further arguments for some kinds of
// information only; the kinds the program asks for take none, so none are
// passed on.
const MHD_DaemonInfo* MHD_get_daemon_info(MHD_Daemon* daemon,
                                          MHD_DaemonInfoType info_type, ...) {
  return api().MHD_get_daemon_info(daemon, info_type);
}
const MHD_ConnectionInfo* MHD_get_connection_info(
    MHD_Connection* connection, MHD_ConnectionInfoType info_type, ...) {
  return api().MHD_get_connection_info(connection, info_type);
}
int MHD_get_connection_values(MHD_Connection* connection, MHD_ValueKind kind,
                              MHD_KeyValueIterator iterator,
                              void* iterator_cls) {
  return api().MHD_get_connection_values(connection, kind, iterator,
                                         iterator_cls);
}
const char* MHD_lookup_connection_value(MHD_Connection* connection,
                                        MHD_ValueKind kind, const char* key) {
  return api().MHD_lookup_connection_value(connection, kind, key);
}

MHD_Response* MHD_create_response_from_buffer_with_free_callback_cls(
    size_t size, void* buffer, MHD_ContentReaderFreeCallback crfc,
    void* crfc_cls) {
  return api().MHD_create_response_from_buffer_with_free_callback_cls(
      size, buffer, crfc, crfc_cls);
}
MHD_Result MHD_add_response_header(MHD_Response* response, const char* header,
                                   const char* content) {
  return api().MHD_add_response_header(response, header, content);
}
MHD_Result MHD_queue_response(MHD_Connection* connection,
                              unsigned int status_code,
                              MHD_Response* response) {
  return api().MHD_queue_response(connection, status_code, response);
}
void MHD_destroy_response(MHD_Response* response) {
  api().MHD_destroy_response(response);
}
