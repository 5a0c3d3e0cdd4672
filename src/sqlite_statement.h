// SQLite's statements and connections as owned values: prepared once,
// bound with values (never text built from input), reset after each use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace sqlitedb {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
  }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// A statement prepared at its first use: preparing one costs about what
// running it does, and a short-lived process (--run) runs a few of them.
// Null when it cannot be prepared, with the database's error saying why;
// SQLite refuses every call on a null statement (SQLITE_MISUSE), so that
// the use fails as a failed step would.
class LazyStatement {
 public:
  void define(sqlite3* db, std::string sql) {
    db_ = db;
    sql_ = std::move(sql);
  }
  sqlite3_stmt* get() {
    if (!statement_ && db_ != nullptr) {
      sqlite3_stmt* raw = nullptr;
      sqlite3_prepare_v2(db_, sql_.c_str(), static_cast<int>(sql_.size()), &raw,
                         nullptr);
      statement_.reset(raw);
    }
    return statement_.get();
  }

 private:
  sqlite3* db_ = nullptr;
  std::string sql_;
  Statement statement_;
};

struct DatabaseDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseDeleter>;

// Binds the values of one use of a prepared statement, in order, and
// resets it when it goes out of scope.
class Binder {
 public:
  explicit Binder(sqlite3_stmt* statement) : statement_(statement) {}
  ~Binder() {
    // sqlite3_clear_bindings does not take a null statement.
    if (statement_ == nullptr) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  Binder& bind(std::int64_t value) {
    sqlite3_bind_int64(statement_, ++index_, value);
    return *this;
  }
  Binder& bind(double value) {
    sqlite3_bind_double(statement_, ++index_, value);
    return *this;
  }
  Binder& bind(std::string_view text) {
    // A null pointer would bind NULL, not an empty text.
    sqlite3_bind_text(statement_, ++index_, text.empty() ? "" : text.data(),
                      static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  /// Text that outlives the statement's use (up to its reset): not copied.
  Binder& bindStable(std::string_view text) {
    sqlite3_bind_text(statement_, ++index_, text.empty() ? "" : text.data(),
                      static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
  }
  Binder& bindNull() {
    sqlite3_bind_null(statement_, ++index_);
    return *this;
  }
  template <typename T>
  Binder& bind(const std::optional<T>& value) {
    return value ? bind(*value) : bindNull();
  }

  int step() { return sqlite3_step(statement_); }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
  int index_ = 0;
};

/// The connection's last error, with the system's reason when a file could
/// not be opened.
std::string errorText(sqlite3* db);
/// Prepares `sql`; throws std::runtime_error with errorText when it cannot.
Statement prepare(sqlite3* db, const std::string& sql);

/// The text in `column` of the current row; empty for NULL.
std::string columnText(sqlite3_stmt* statement, int column);
/// The integer in `column` of the current row, or nothing for NULL.
std::optional<std::int64_t> columnOptionalInt(sqlite3_stmt* statement,
                                              int column);

}  // namespace sqlitedb
