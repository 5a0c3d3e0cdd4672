// SQLite's statements and connections as owned values.
#include "sqlite_statement.h"

#include <cstring>
#include <stdexcept>

namespace sqlitedb {

std::string errorText(sqlite3* db) {
  // Copied at once, because SQLite owns the message and a later call on the connection may
  // overwrite it.
  std::string text = sqlite3_errmsg(db);
  const int system = sqlite3_system_errno(db);
  if (sqlite3_errcode(db) == SQLITE_CANTOPEN && system != 0) {
    text += std::string(" (") + std::strerror(system) + ")";
  }
  return text;
}

Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw,
                         nullptr) != SQLITE_OK) {
    throw std::runtime_error(errorText(db));
  }
  // SQL that is empty or only a comment prepares with SQLITE_OK and leaves raw null, so the
  // returned Statement can be empty.
  return Statement(raw);
}

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return {};
  // The length is asked for after the text: sqlite3_column_text may convert the value to UTF-8,
  // and the byte count must be that of the converted form.
  return std::string(
      reinterpret_cast<const char*>(text),
      static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

std::optional<std::int64_t> columnOptionalInt(sqlite3_stmt* statement,
                                              int column) {
  // Checked first, because sqlite3_column_int64 gives 0 for NULL.
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return sqlite3_column_int64(statement, column);
}

}  // namespace sqlitedb
