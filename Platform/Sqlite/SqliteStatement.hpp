#pragma once

#include <string>

struct sqlite3_stmt;

namespace platform {

// Owns one prepared statement and finalizes it on destruction. The database
// creates these (cached or not) and hands them to its row cursors; callers of
// the wrapper never need one directly. Not thread-safe: used by one thread at a
// time, under the database's serial access.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3_stmt* handle, std::string sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  sqlite3_stmt* handle() const { return handle_; }
  const std::string& sql() const { return sql_; }

  // Makes the statement ready to run again: resets it and clears its bindings.
  void reset();

  // A cached statement is marked in use while a cursor or an update holds it,
  // so that the same SQL run again meanwhile gets a statement of its own.
  bool inUse() const { return inUse_; }
  void setInUse(bool inUse) { inUse_ = inUse; }

 private:
  sqlite3_stmt* handle_;
  const std::string sql_;
  bool inUse_ = false;
};

}  // namespace platform
