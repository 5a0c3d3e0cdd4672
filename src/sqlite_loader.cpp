// SQLite opened with dlopen, and the forwarders of the functions we call.
#include "sqlite_loader.h"

#include <cstdarg>

#include <sqlite3.h>

#include "shared_library.h"

namespace {

// The soname of Debian's libsqlite3-0: the ABI the headers we build with
// describe.
constexpr const char* kLibrary = "libsqlite3.so.0";

// Every SQLite function the program calls, as sqlite3.h declares it.
#define TICKWORK_SQLITE_FUNCTIONS(X) \
  X(sqlite3_bind_double)             \
  X(sqlite3_bind_int64)              \
  X(sqlite3_bind_null)               \
  X(sqlite3_bind_text)               \
  X(sqlite3_busy_timeout)            \
  X(sqlite3_changes)                 \
  X(sqlite3_clear_bindings)          \
  X(sqlite3_close_v2)                \
  X(sqlite3_column_bytes)            \
  X(sqlite3_column_double)           \
  X(sqlite3_column_int)              \
  X(sqlite3_column_int64)            \
  X(sqlite3_column_text)             \
  X(sqlite3_column_type)             \
  X(sqlite3_db_config)               \
  X(sqlite3_db_readonly)             \
  X(sqlite3_errcode)                 \
  X(sqlite3_errmsg)                  \
  X(sqlite3_exec)                    \
  X(sqlite3_finalize)                \
  X(sqlite3_get_autocommit)          \
  X(sqlite3_last_insert_rowid)       \
  X(sqlite3_open_v2)                 \
  X(sqlite3_prepare_v2)              \
  X(sqlite3_reset)                   \
  X(sqlite3_step)                    \
  X(sqlite3_system_errno)            \
  X(sqlite3_wal_checkpoint_v2)       \
  X(sqlite3_wal_hook)

// Routes the SQLite calls made by the program through a table of function pointers that is filled
// at run time. One macro list drives both the members declared here and the symbol look-ups in
// library(), so a name in the list gets its pointer and its look-up together. A call enters a
// global forwarder below, which fetches the table through api() and calls the member of the same
// name. The table lives in a single static object shared by load() and api(), and load() has to
// succeed before a forwarder is used.
struct Api {
// The leading :: makes decltype look at the function sqlite3.h declares rather than the member
// being declared, so each pointer has exactly the header's signature. It stays null until the
// look-up in library() fills it.
#define TICKWORK_SQLITE_POINTER(name) decltype(&::name) name = nullptr;
  TICKWORK_SQLITE_FUNCTIONS(TICKWORK_SQLITE_POINTER)
#undef TICKWORK_SQLITE_POINTER
};

const LibraryApi<Api>& library() {
  // A function-local static is constructed once even when several threads arrive together, so
  // load() and api() work on the same object.
  static const LibraryApi<Api> opened(
      kLibrary, "libsqlite3-0", "a SQLite ledger",
      [](SharedLibrary& library, Api& api) {
// For sqlite3_step this expands to library.find("sqlite3_step", api.sqlite3_step): the symbol's
// name as text, then the pointer that receives it.
#define TICKWORK_SQLITE_FIND(name) library.find(#name, api.name);
        TICKWORK_SQLITE_FUNCTIONS(TICKWORK_SQLITE_FIND)
#undef TICKWORK_SQLITE_FIND
      });
  return opened;
}

// The program loads the library before it opens a SQLite ledger, and a
// test that opens one itself links SQLite, so the first call finds it
// open; getting here without it is a fault of ours.
const Api& api() { return library().api(); }

}  // namespace

namespace sqlite {

// A library that cannot be opened is reported here as an exception, which the C-style forwarders
// have no result code for.
void load() { library().load(); }

}  // namespace sqlite

// The forwarders, with the linkage and the types sqlite3.h gives them.

int sqlite3_bind_double(sqlite3_stmt* stmt, int index, double value) {
  // The name after the dot is the Api member, so the call reaches the opened library; the bare
  // name would be this forwarder itself and recurse without end. The other forwarders work the
  // same way.
  return api().sqlite3_bind_double(stmt, index, value);
}
int sqlite3_bind_int64(sqlite3_stmt* stmt, int index, sqlite3_int64 value) {
  return api().sqlite3_bind_int64(stmt, index, value);
}
int sqlite3_bind_null(sqlite3_stmt* stmt, int index) {
  return api().sqlite3_bind_null(stmt, index);
}
int sqlite3_bind_text(sqlite3_stmt* stmt, int index, const char* text,
                      int bytes, void (*destructor)(void*)) {
  // The destructor goes on unchanged, because SQLite also uses this argument for its special
  // values SQLITE_STATIC and SQLITE_TRANSIENT, which are not callable functions.
  return api().sqlite3_bind_text(stmt, index, text, bytes, destructor);
}
int sqlite3_busy_timeout(sqlite3* db, int ms) {
  return api().sqlite3_busy_timeout(db, ms);
}
int sqlite3_changes(sqlite3* db) { return api().sqlite3_changes(db); }
int sqlite3_clear_bindings(sqlite3_stmt* stmt) {
  return api().sqlite3_clear_bindings(stmt);
}
int sqlite3_close_v2(sqlite3* db) { return api().sqlite3_close_v2(db); }
// Only the options that take an int and an int* (the SQLITE_DBCONFIG_*
// switches): a C variadic call cannot be handed on as it came.
int sqlite3_db_config(sqlite3* db, int option, ...) {
  std::va_list arguments;
  va_start(arguments, option);
  // The two reads are separate statements because they must happen in the caller's order, int
  // before int*; as arguments of one call they could be evaluated in either order.
  const int value = va_arg(arguments, int);
  int* result = va_arg(arguments, int*);
  va_end(arguments);
  // The pointer's type is still variadic, so value and result travel on as variadic arguments, as
  // the library expects them.
  return api().sqlite3_db_config(db, option, value, result);
}
int sqlite3_column_bytes(sqlite3_stmt* stmt, int column) {
  return api().sqlite3_column_bytes(stmt, column);
}
double sqlite3_column_double(sqlite3_stmt* stmt, int column) {
  return api().sqlite3_column_double(stmt, column);
}
int sqlite3_column_int(sqlite3_stmt* stmt, int column) {
  return api().sqlite3_column_int(stmt, column);
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* stmt, int column) {
  return api().sqlite3_column_int64(stmt, column);
}
const unsigned char* sqlite3_column_text(sqlite3_stmt* stmt, int column) {
  return api().sqlite3_column_text(stmt, column);
}
int sqlite3_column_type(sqlite3_stmt* stmt, int column) {
  return api().sqlite3_column_type(stmt, column);
}
int sqlite3_db_readonly(sqlite3* db, const char* name) {
  return api().sqlite3_db_readonly(db, name);
}
int sqlite3_errcode(sqlite3* db) { return api().sqlite3_errcode(db); }
const char* sqlite3_errmsg(sqlite3* db) { return api().sqlite3_errmsg(db); }
int sqlite3_exec(sqlite3* db, const char* sql,
                 int (*callback)(void*, int, char**, char**), void* argument,
                 char** errmsg) {
  // A message returned through errmsg must be released with sqlite3_free, which is not in the list
  // above; exec() in sqlite_schema.cpp passes null and reads sqlite3_errmsg instead.
  return api().sqlite3_exec(db, sql, callback, argument, errmsg);
}
int sqlite3_finalize(sqlite3_stmt* stmt) {
  return api().sqlite3_finalize(stmt);
}
int sqlite3_get_autocommit(sqlite3* db) {
  return api().sqlite3_get_autocommit(db);
}
sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* db) {
  return api().sqlite3_last_insert_rowid(db);
}
int sqlite3_open_v2(const char* filename, sqlite3** db, int flags,
                    const char* vfs) {
  return api().sqlite3_open_v2(filename, db, flags, vfs);
}
int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes,
                       sqlite3_stmt** stmt, const char** tail) {
  return api().sqlite3_prepare_v2(db, sql, bytes, stmt, tail);
}
int sqlite3_reset(sqlite3_stmt* stmt) { return api().sqlite3_reset(stmt); }
int sqlite3_step(sqlite3_stmt* stmt) { return api().sqlite3_step(stmt); }
int sqlite3_system_errno(sqlite3* db) { return api().sqlite3_system_errno(db); }
int sqlite3_wal_checkpoint_v2(sqlite3* db, const char* name, int mode,
                              int* logFrames, int* checkpointed) {
  return api().sqlite3_wal_checkpoint_v2(db, name, mode, logFrames,
                                         checkpointed);
}
void* sqlite3_wal_hook(sqlite3* db,
                       int (*hook)(void*, sqlite3*, const char*, int),
                       void* argument) {
  return api().sqlite3_wal_hook(db, hook, argument);
}
