/*
 * Owns one sqlite3_stmt and finalizes it on destruction; reset() rewinds it and drops its bound
 * values for reuse.
 */
#include "Platform/Sqlite/SqliteStatement.hpp"

#include <sqlite3.h>

namespace platform {

SqliteStatement::SqliteStatement(sqlite3_stmt* handle, std::string sql)
    : handle_(handle), sql_(std::move(sql)) {}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(handle_);
}

void SqliteStatement::reset() {
  sqlite3_reset(handle_);
  sqlite3_clear_bindings(handle_);
}

}  // namespace platform
