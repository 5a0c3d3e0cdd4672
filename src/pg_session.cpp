// The libpq session: one connection, statements sent without blocking and
// awaited until a deadline (cancelled past it), and the values in and out.
#include "pg_session.h"

#include <poll.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "background_thread.h"

namespace pgledger {
namespace {

void ignoreNotice(void*, const char*) {}

}  // namespace

std::string oneLine(std::string text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

std::int64_t intAt(const PGresult* result, int row, int column) {
  const char* text = PQgetvalue(result, row, column);
  std::int64_t value = 0;
  std::from_chars(text, text + PQgetlength(result, row, column), value);
  return value;
}

std::optional<std::int64_t> optionalIntAt(const PGresult* result, int row,
                                          int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  return intAt(result, row, column);
}

double doubleAt(const PGresult* result, int row, int column) {
  const char* text = PQgetvalue(result, row, column);
  double value = 0.0;
  std::from_chars(text, text + PQgetlength(result, row, column), value);
  return value;
}

std::string textAt(const PGresult* result, int row, int column) {
  return std::string(
      PQgetvalue(result, row, column),
      static_cast<std::size_t>(PQgetlength(result, row, column)));
}

bool boolAt(const PGresult* result, int row, int column) {
  return !PQgetisnull(result, row, column) &&
         PQgetvalue(result, row, column)[0] == 't';
}

Connection openConnection(const std::string& target) {
  // Our defaults come first, so that the user's string overrides them.
  // The keepalives and the TCP timeout make a server that went silent
  // (a cut network sends no reset) an error within seconds, not minutes.
  const char* keywords[] = {"connect_timeout",  "application_name",
                            "keepalives_idle",  "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout",
                            "dbname",           nullptr};
  const char* values[] = {"5",     "tickwork",     "5",    "2", "3",
                          "10000", target.c_str(), nullptr};
  return Connection(PQconnectdbParams(keywords, values, 1));
}

void Session::adopt(Connection fresh) {
  connection_ = std::move(fresh);
  prepared_.clear();
  // Every wait is ours, with a deadline (see await()).
  PQsetnonblocking(connection_.get(), 1);
  PQsetNoticeProcessor(connection_.get(), ignoreNotice, nullptr);
}

void Session::prepare(const char* name, const char* sql, int parameters) {
  if (prepared_.contains(name)) return;
  if (PQsendPrepare(connection_.get(), name, sql, parameters, nullptr) != 1) {
    throw PgFailure(clean_(PQerrorMessage(connection_.get())));
  }
  const Result prepared = await();
  check(prepared.get());
  prepared_.insert(name);
}

Result Session::run(const char* name, const char* sql, const Params& params) {
  const std::vector<const char*> values = params.pointers();
  prepare(name, sql, params.size());
  if (PQsendQueryPrepared(connection_.get(), name, params.size(), values.data(),
                          nullptr, nullptr, 0) != 1) {
    throw PgFailure(clean_(PQerrorMessage(connection_.get())));
  }
  Result result = await();
  check(result.get());
  return result;
}

// Waits for the answer to what was just sent, until the statement's
// deadline: a server that stops answering (its process stopped, a disk
// that hangs) holds a caller that long at most. The statement is then
// cancelled and the connection given up, so that nothing waits behind
// it; the next call connects anew. Of several results, the first error
// or else the last.
Result Session::await() {
  PGconn* connection = connection_.get();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
  const auto wait = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) abandon();
    pollfd watched{PQsocket(connection), events, 0};
    // A signal (EINTR) only brings the next look sooner.
    poll(&watched, 1, static_cast<int>(left));
    if (PQconsumeInput(connection) != 1) {
      throw PgFailure(clean_(PQerrorMessage(connection)));
    }
  };
  while (true) {
    const int flushed = PQflush(connection);
    if (flushed == 0) break;
    if (flushed < 0) throw PgFailure(clean_(PQerrorMessage(connection)));
    wait(POLLIN | POLLOUT);
  }
  Result kept;
  while (true) {
    while (PQisBusy(connection) == 1) wait(POLLIN);
    PGresult* next = PQgetResult(connection);
    if (next == nullptr) break;
    const ExecStatusType status =
        kept ? PQresultStatus(kept.get()) : PGRES_COMMAND_OK;
    if (!kept || status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      kept.reset(next);
    } else {
      PQclear(next);
    }
  }
  return kept;
}

void Session::abandon() {
  // PQcancel makes a connection of its own, which a cut network can keep
  // waiting: it goes off this thread, and the process does not wait for
  // it.
  if (PGcancel* cancel = PQgetCancel(connection_.get())) {
    startBackgroundThread([cancel] {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }).detach();
  }
  reset();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g s",
                static_cast<double>(timeoutMs_) / 1000.0);
  const std::string why =
      std::string("the server did not answer within ") + seconds;
  onAbandon_(why);
  throw PgTimeout(why);
}

void Session::check(const PGresult* result) const {
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  const char* message = result != nullptr ? PQresultErrorMessage(result)
                                          : PQerrorMessage(connection_.get());
  throw PgFailure(clean_(message));
}

}  // namespace pgledger
