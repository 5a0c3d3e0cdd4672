// libpq opened with dlopen, and the forwarders of the functions we call.
#include "libpq_loader.h"

#include <string>

#include <libpq-fe.h>

#include "shared_library.h"

namespace {

// The soname of Debian's libpq5: the ABI the headers we build with
// describe.
constexpr const char* kLibrary = "libpq.so.5";

// Every libpq function the program calls, as libpq-fe.h declares it.
#define TICKWORK_LIBPQ_FUNCTIONS(X) \
  X(PQcancel)                       \
  X(PQclear)                        \
  X(PQcmdTuples)                    \
  X(PQconnectdb)                    \
  X(PQconnectdbParams)              \
  X(PQconninfoFree)                 \
  X(PQconninfoParse)                \
  X(PQconsumeInput)                 \
  X(PQenterPipelineMode)            \
  X(PQerrorMessage)                 \
  X(PQexec)                         \
  X(PQexecParams)                   \
  X(PQexecPrepared)                 \
  X(PQexitPipelineMode)             \
  X(PQfinish)                       \
  X(PQflush)                        \
  X(PQfreeCancel)                   \
  X(PQfreemem)                      \
  X(PQgetCancel)                    \
  X(PQgetisnull)                    \
  X(PQgetlength)                    \
  X(PQgetResult)                    \
  X(PQgetvalue)                     \
  X(PQisBusy)                       \
  X(PQnfields)                      \
  X(PQntuples)                      \
  X(PQpipelineStatus)               \
  X(PQpipelineSync)                 \
  X(PQprepare)                      \
  X(PQresultErrorMessage)           \
  X(PQresultStatus)                 \
  X(PQsendPrepare)                  \
  X(PQsendQueryPrepared)            \
  X(PQsetnonblocking)               \
  X(PQsetNoticeProcessor)           \
  X(PQsocket)                       \
  X(PQstatus)

// One pointer for each name in the list above, each carrying the name of its function, so that a
// forwarder's api().PQexec(conn, query) reads like the direct call. All stay null until the lookup
// in library() fills them.
struct Api {
// decltype takes the type from libpq-fe.h without calling or linking the function: X(PQclear)
// becomes a void (*)(PGresult*) named PQclear. The leading :: names the global function, not the
// member being declared under the same name.
#define TICKWORK_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
  TICKWORK_LIBPQ_FUNCTIONS(TICKWORK_LIBPQ_POINTER)
#undef TICKWORK_LIBPQ_POINTER
};

// The one shared instance behind load() and the forwarders. As a function's static it is built at
// the first call, not at program start, and the language makes threads that arrive together wait
// for that one construction.
const LibraryApi<Api>& library() {
  static const LibraryApi<Api> opened(
      kLibrary, "libpq5", "a PostgreSQL ledger",
      [](SharedLibrary& library, Api& api) {
// #name turns the list entry into the symbol's text, as in library.find("PQexec", api.PQexec), so
// the symbol looked up and the pointer it fills cannot differ.
#define TICKWORK_LIBPQ_FIND(name) library.find(#name, api.name);
        TICKWORK_LIBPQ_FUNCTIONS(TICKWORK_LIBPQ_FIND)
#undef TICKWORK_LIBPQ_FIND
      });
  return opened;
}

// The functions that make or use a connection or a result are reached
// only after load() succeeded (nothing else can have made their
// arguments); getting here otherwise is a fault of ours.
const Api& api() { return library().api(); }

}  // namespace

namespace libpq {

// No forwarder below calls this, so it must have succeeded before the first connection is made.
void load() { library().load(); }

}  // namespace libpq

// The forwarders, with the linkage and the types libpq-fe.h gives them.

// Connection strings are parsed before any connection is made (to hide
// their passwords): without libpq, nothing is parsed, and what was never
// made is never freed.
PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  const LibraryApi<Api>& opened = library();
  // Asked first because this parser, unlike the connection functions, may be reached before
  // load(); api() is used only once the answer is yes.
  if (!opened.loaded()) {
    // The caller may read or free the message after a null return, so it must not be left unset. A
    // null result can therefore come with no text to show.
    if (errmsg != nullptr) *errmsg = nullptr;
    return nullptr;
  }
  return opened.api().PQconninfoParse(conninfo, errmsg);
}
void PQconninfoFree(PQconninfoOption* connOptions) {
  // When the parse above returned null for want of the library, this cleanup ends here and never
  // reaches api(). The four release functions below keep the same rule.
  if (connOptions != nullptr) api().PQconninfoFree(connOptions);
}
void PQfreemem(void* ptr) {
  // Memory libpq allocated, such as the parser's error message, goes back through libpq itself.
  if (ptr != nullptr) api().PQfreemem(ptr);
}
void PQclear(PGresult* res) {
  if (res != nullptr) api().PQclear(res);
}
void PQfinish(PGconn* conn) {
  // A connection that failed to open is still an object to be finished; only null is passed over.
  if (conn != nullptr) api().PQfinish(conn);
}
void PQfreeCancel(PGcancel* cancel) {
  if (cancel != nullptr) api().PQfreeCancel(cancel);
}

PGconn* PQconnectdb(const char* conninfo) {
  return api().PQconnectdb(conninfo);
}
// Both arrays run in parallel and end at a null keyword.
PGconn* PQconnectdbParams(const char* const* keywords,
                          const char* const* values, int expand_dbname) {
  return api().PQconnectdbParams(keywords, values, expand_dbname);
}
ConnStatusType PQstatus(const PGconn* conn) { return api().PQstatus(conn); }
// The text belongs to the connection: it must not be freed, and should be copied if it has to
// outlive the next call on it.
char* PQerrorMessage(const PGconn* conn) { return api().PQerrorMessage(conn); }
PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc,
                                       void* arg) {
  return api().PQsetNoticeProcessor(conn, proc, arg);
}

PGresult* PQexec(PGconn* conn, const char* query) {
  return api().PQexec(conn, query);
}
PGresult* PQexecParams(PGconn* conn, const char* command, int nParams,
                       const Oid* paramTypes, const char* const* paramValues,
                       const int* paramLengths, const int* paramFormats,
                       int resultFormat) {
  return api().PQexecParams(conn, command, nParams, paramTypes, paramValues,
                            paramLengths, paramFormats, resultFormat);
}
PGresult* PQprepare(PGconn* conn, const char* stmtName, const char* query,
                    int nParams, const Oid* paramTypes) {
  return api().PQprepare(conn, stmtName, query, nParams, paramTypes);
}
PGresult* PQexecPrepared(PGconn* conn, const char* stmtName, int nParams,
                         const char* const* paramValues,
                         const int* paramLengths, const int* paramFormats,
                         int resultFormat) {
  return api().PQexecPrepared(conn, stmtName, nParams, paramValues,
                              paramLengths, paramFormats, resultFormat);
}
// Only sends the query; its outcome is collected with PQgetResult.
int PQsendQueryPrepared(PGconn* conn, const char* stmtName, int nParams,
                        const char* const* paramValues, const int* paramLengths,
                        const int* paramFormats, int resultFormat) {
  return api().PQsendQueryPrepared(conn, stmtName, nParams, paramValues,
                                   paramLengths, paramFormats, resultFormat);
}
// Called until it returns null, which ends the results of one query; each result before that is
// the caller's to PQclear.
PGresult* PQgetResult(PGconn* conn) { return api().PQgetResult(conn); }
int PQsendPrepare(PGconn* conn, const char* stmtName, const char* query,
                  int nParams, const Oid* paramTypes) {
  return api().PQsendPrepare(conn, stmtName, query, nParams, paramTypes);
}
int PQsetnonblocking(PGconn* conn, int arg) {
  return api().PQsetnonblocking(conn, arg);
}
int PQsocket(const PGconn* conn) { return api().PQsocket(conn); }
// On a nonblocking connection 1 means data is still unsent, so the call is repeated once the
// socket is ready; 0 is done and -1 a failure.
int PQflush(PGconn* conn) { return api().PQflush(conn); }
int PQconsumeInput(PGconn* conn) { return api().PQconsumeInput(conn); }
// Looks only at input already taken in, so PQconsumeInput has to run first or the answer never
// changes.
int PQisBusy(PGconn* conn) { return api().PQisBusy(conn); }
PGcancel* PQgetCancel(PGconn* conn) { return api().PQgetCancel(conn); }
// libpq allows this from a signal handler or another thread; the library
// is open by then (a PGcancel came from it).
int PQcancel(PGcancel* cancel, char* errbuf, int errbufsize) {
  return api().PQcancel(cancel, errbuf, errbufsize);
}

int PQenterPipelineMode(PGconn* conn) {
  return api().PQenterPipelineMode(conn);
}
int PQexitPipelineMode(PGconn* conn) { return api().PQexitPipelineMode(conn); }
int PQpipelineSync(PGconn* conn) { return api().PQpipelineSync(conn); }
PGpipelineStatus PQpipelineStatus(const PGconn* conn) {
  return api().PQpipelineStatus(conn);
}

// Has no null check of its own: libpq reads a null result as a fatal error.
ExecStatusType PQresultStatus(const PGresult* res) {
  return api().PQresultStatus(res);
}
char* PQresultErrorMessage(const PGresult* res) {
  return api().PQresultErrorMessage(res);
}
char* PQcmdTuples(PGresult* res) { return api().PQcmdTuples(res); }
int PQntuples(const PGresult* res) { return api().PQntuples(res); }
int PQnfields(const PGresult* res) { return api().PQnfields(res); }
// Points into the result and dies with its PQclear. An SQL NULL reads as an empty string here, so
// PQgetisnull is needed to tell them apart.
char* PQgetvalue(const PGresult* res, int tup_num, int field_num) {
  return api().PQgetvalue(res, tup_num, field_num);
}
int PQgetlength(const PGresult* res, int tup_num, int field_num) {
  return api().PQgetlength(res, tup_num, field_num);
}
int PQgetisnull(const PGresult* res, int tup_num, int field_num) {
  return api().PQgetisnull(res, tup_num, field_num);
}
