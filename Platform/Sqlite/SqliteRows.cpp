/*
 * Turns a prepared statement into a forward cursor. next() steps it, builds a lowercase
 * name-to-index map on the first row, and records success or the error on the database. Column
 * readers look up that map and read through the sqlite3_column calls, but only while onRow_ is
 * set. close() hands the statement back through SqliteDatabase::release and runs on exhaustion, on
 * error, on destruction and before a move-assignment. finished_ remembers that the cursor once had
 * a statement, so valid() stays true after the rows run out.
 */
#include "Platform/Sqlite/SqliteRows.hpp"

#include <sqlite3.h>

#include "Platform/Foundation/AsciiText.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "Platform/Sqlite/SqliteStatement.hpp"

namespace platform {

SqliteRows::SqliteRows(SqliteDatabase* database, std::shared_ptr<SqliteStatement> statement)
    : database_(database), statement_(std::move(statement)) {}

SqliteRows::~SqliteRows() {
  close();
}

SqliteRows::SqliteRows(SqliteRows&& other) noexcept
    : database_(other.database_),
      statement_(std::move(other.statement_)),
      columns_(std::move(other.columns_)),
      onRow_(other.onRow_),
      finished_(other.finished_) {
  // Makes sure the source no longer releases the statement from its destructor, and with onRow_
  // false its readers answer as if there were no row.
  other.statement_.reset();
  other.onRow_ = false;
}

SqliteRows& SqliteRows::operator=(SqliteRows&& other) noexcept {
  if (this != &other) {
    // Gives this cursor's own statement back before it is replaced.
    close();
    database_ = other.database_;
    statement_ = std::move(other.statement_);
    columns_ = std::move(other.columns_);
    onRow_ = other.onRow_;
    finished_ = other.finished_;
    other.statement_.reset();
    other.onRow_ = false;
  }
  return *this;
}

void SqliteRows::close() {
  // Cleared even when there is no statement, so every reader falls back to its NULL default.
  onRow_ = false;
  if (statement_) {
    // Keeps valid() true once a prepared cursor is exhausted or closed early.
    finished_ = true;
    if (database_ != nullptr) {
      database_->release(statement_);
    }
    statement_.reset();
  }
}

bool SqliteRows::next() {
  if (!statement_) {
    return false;
  }
  int rc = sqlite3_step(statement_->handle());
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    // Built once, on the first row, and reused for every later row of the same statement.
    if (columns_.empty()) {
      mapColumns();
    }
    database_->clearError();
    return true;
  }
  if (rc == SQLITE_DONE) {
    database_->clearError();
  } else {
    // Any other step code is an error, stored on the database for the caller to read.
    database_->setErrorFromHandle(rc);
  }
  // Both the end and an error release the statement at once; a later next() then answers false at
  // the statement check.
  close();
  return false;
}

void SqliteRows::mapColumns() {
  int count = sqlite3_column_count(statement_->handle());
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement_->handle(), i);
    // emplace keeps the first column of a name, as a lookup by name expects.
    columns_.emplace(asciiLowercase(name ? name : ""), i);
  }
}

int SqliteRows::columnCount() const {
  return statement_ ? sqlite3_column_count(statement_->handle()) : 0;
}

int SqliteRows::columnIndex(const std::string& name) const {
  // Before the first next() or after close, every name is unknown and each reader returns its
  // default.
  if (!onRow_) {
    return -1;
  }
  auto found = columns_.find(asciiLowercase(name));
  return found == columns_.end() ? -1 : found->second;
}

bool SqliteRows::columnIsNull(const std::string& name) const {
  int index = columnIndex(name);
  // An unknown column counts as NULL.
  return index < 0 || sqlite3_column_type(statement_->handle(), index) == SQLITE_NULL;
}

int64_t SqliteRows::int64ForColumn(const std::string& name) const {
  int index = columnIndex(name);
  // SQLite converts the stored value, so text "12" reads as 12.
  return index < 0 ? 0 : sqlite3_column_int64(statement_->handle(), index);
}

bool SqliteRows::boolForColumn(const std::string& name) const {
  // Any nonzero integer is true: 2 reads true, while 0 or an unknown column reads false.
  return int64ForColumn(name) != 0;
}

double SqliteRows::doubleForColumn(const std::string& name) const {
  int index = columnIndex(name);
  return index < 0 ? 0.0 : sqlite3_column_double(statement_->handle(), index);
}

std::string SqliteRows::stringForColumn(const std::string& name) const {
  int index = columnIndex(name);
  if (index < 0) {
    return {};
  }
  const unsigned char* text = sqlite3_column_text(statement_->handle(), index);
  // A NULL value gives a null pointer and reads as an empty string.
  if (text == nullptr) {
    return {};
  }
  // The length comes from sqlite3_column_bytes, so embedded zero bytes are kept.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement_->handle(), index)));
}

SqliteBytes SqliteRows::bytesForColumn(const std::string& name) const {
  int index = columnIndex(name);
  if (index < 0) {
    return {};
  }
  // The pointer first, then the size: asking for the size first could convert
  // the value afterwards and leave the size stale.
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement_->handle(), index));
  // SQLite gives a null pointer both for NULL and for a zero-length blob; each reads as no bytes.
  if (data == nullptr) {
    return {};
  }
  auto size = static_cast<size_t>(sqlite3_column_bytes(statement_->handle(), index));
  return SqliteBytes(data, data + size);
}

Dictionary SqliteRows::rowDictionary() const {
  Dictionary row = Dictionary::object();
  if (!onRow_) {
    return row;
  }
  sqlite3_stmt* handle = statement_->handle();
  int count = sqlite3_column_count(handle);
  for (int i = 0; i < count; ++i) {
    const char* rawName = sqlite3_column_name(handle, i);
    std::string name = rawName ? rawName : "";
    // Uses the raw name without lowercasing, so "a" and "A" become two keys, while an exact repeat
    // keeps the first column.
    if (row.contains(name)) {
      continue;
    }
    switch (sqlite3_column_type(handle, i)) {
      case SQLITE_INTEGER:
        row[name] = static_cast<int64_t>(sqlite3_column_int64(handle, i));
        break;
      case SQLITE_FLOAT:
        row[name] = sqlite3_column_double(handle, i);
        break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, i));
        row[name] = std::string(text, static_cast<size_t>(sqlite3_column_bytes(handle, i)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(handle, i));
        auto size = static_cast<size_t>(sqlite3_column_bytes(handle, i));
        // A zero-length blob yields a null pointer, so it is stored as empty bytes.
        row[name] = Dictionary::binary(data ? SqliteBytes(data, data + size) : SqliteBytes());
        break;
      }
      default:
        // Covers SQLITE_NULL.
        row[name] = nullptr;
        break;
    }
  }
  return row;
}

}  // namespace platform
