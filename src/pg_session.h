// The libpq session: one connection, statements sent without blocking and
// awaited until a deadline (cancelled past it), and the values in and out.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "pg_migrations.h"

namespace pgledger {

/// One line: libpq ends its messages with newlines and indents hints.
std::string oneLine(std::string text);

struct ConnectionDeleter {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct PgFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// No answer within the statement's deadline; the connection is gone.
struct PgTimeout : PgFailure {
  using PgFailure::PgFailure;
};

// Parameter values in text form, as libpq takes them.
class Params {
 public:
  Params& add(std::int64_t value) { return addText(std::to_string(value)); }
  Params& add(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return addText(error == std::errc() ? std::string(text, end) : "0");
  }
  Params& add(bool value) { return addText(value ? "t" : "f"); }
  Params& add(std::string_view text) { return addText(std::string(text)); }
  Params& addNull() {
    values_.emplace_back(std::nullopt);
    return *this;
  }
  Params& addIds(const std::unordered_set<std::int64_t>& ids) {
    std::string text = "{";
    for (const std::int64_t id : ids) {
      if (text.size() > 1) text += ',';
      text += std::to_string(id);
    }
    return addText(text + "}");
  }

  // Arrays as text literals: every element quoted, so that no value can
  // end its element or the array.
  Params& addTexts(const std::vector<std::string_view>& texts) {
    std::string text = "{";
    for (const std::string_view element : texts) {
      if (text.size() > 1) text += ',';
      text += '"';
      for (const char c : element) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
      }
      text += '"';
    }
    return addText(text + "}");
  }
  Params& addInts(const std::vector<std::int64_t>& values) {
    std::string text = "{";
    for (const std::int64_t value : values) {
      if (text.size() > 1) text += ',';
      text += std::to_string(value);
    }
    return addText(text + "}");
  }
  Params& addDoubles(const std::vector<std::optional<double>>& values) {
    std::string text = "{";
    for (const std::optional<double>& value : values) {
      if (text.size() > 1) text += ',';
      char number[32];
      const auto [end, error] =
          value ? std::to_chars(number, number + sizeof number, *value)
                : std::to_chars_result{number, std::errc::invalid_argument};
      text += value && error == std::errc() ? std::string(number, end)
                                            : std::string("NULL");
    }
    return addText(text + "}");
  }

  int size() const { return static_cast<int>(values_.size()); }
  std::vector<const char*> pointers() const {
    std::vector<const char*> pointers;
    for (const std::optional<std::string>& value : values_) {
      pointers.push_back(value ? value->c_str() : nullptr);
    }
    return pointers;
  }

 private:
  Params& addText(std::string text) {
    values_.emplace_back(std::move(text));
    return *this;
  }
  std::vector<std::optional<std::string>> values_;
};

std::int64_t intAt(const PGresult* result, int row, int column);
std::optional<std::int64_t> optionalIntAt(const PGresult* result, int row,
                                          int column);
double doubleAt(const PGresult* result, int row, int column);
std::string textAt(const PGresult* result, int row, int column);
bool boolAt(const PGresult* result, int row, int column);

/// A new connection to `target`, with our defaults under the user's string.
Connection openConnection(const std::string& target);

/// The connection in use and the statements prepared on it. Not locked:
/// its owner makes every use one at a time.
class Session {
 public:
  /// Hears why, when a statement's deadline passed and the connection was
  /// given up.
  using AbandonHandler = std::function<void(const std::string&)>;

  /// `clean` passes every text of libpq's or the server's.
  Session(MessageCleaner clean, AbandonHandler onAbandon,
          std::int64_t timeoutMs)
      : clean_(std::move(clean)),
        onAbandon_(std::move(onAbandon)),
        timeoutMs_(timeoutMs) {}

  bool isConnected() const {
    return connection_ && PQstatus(connection_.get()) == CONNECTION_OK;
  }
  PGconn* get() const { return connection_.get(); }

  /// Takes a good connection as the one in use.
  void adopt(Connection fresh);
  void reset() {
    connection_.reset();
    prepared_.clear();
  }

  /// Throws PgFailure for an error, PgTimeout past the deadline.
  Result run(const char* name, const char* sql, const Params& params);

  // Statements made inside its scope get `timeoutMs` instead.
  class Deadline {
   public:
    Deadline(Session& session, std::int64_t timeoutMs)
        : session_(session), saved_(session.timeoutMs_) {
      session_.timeoutMs_ = timeoutMs;
    }
    ~Deadline() { session_.timeoutMs_ = saved_; }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

   private:
    Session& session_;
    std::int64_t saved_;
  };

 private:
  void prepare(const char* name, const char* sql, int parameters);
  Result await();
  [[noreturn]] void abandon();
  void check(const PGresult* result) const;

  MessageCleaner clean_;
  AbandonHandler onAbandon_;
  std::int64_t timeoutMs_;
  Connection connection_;
  std::unordered_set<std::string> prepared_;
};

}  // namespace pgledger
