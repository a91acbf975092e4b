#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Sqlite/SqliteValue.hpp"

namespace platform {

class SqliteDatabase;
class SqliteStatement;

// A cursor over the rows of one query, made by `SqliteDatabase::query`. Step
// with `next()`, then read the current row's columns by name (names compare
// without regard to letter case; the first column of a name wins) or take the
// whole row as a dictionary. Releases its statement (back to the cache when
// cached) on destruction or when the rows are exhausted. A cursor that failed
// to prepare has no rows; its database's last error tells why.
// Not thread-safe: use it on the thread, and inside the queue callback, where
// it was made, and never let it outlive its database.
class SqliteRows {
 public:
  SqliteRows() = default;
  SqliteRows(SqliteDatabase* database, std::shared_ptr<SqliteStatement> statement);
  ~SqliteRows();
  SqliteRows(SqliteRows&& other) noexcept;
  SqliteRows& operator=(SqliteRows&& other) noexcept;
  SqliteRows(const SqliteRows&) = delete;
  SqliteRows& operator=(const SqliteRows&) = delete;

  // True when the query was prepared and bound.
  bool valid() const { return statement_ != nullptr || finished_; }

  // Steps to the next row; false at the end or on an error (the database's
  // last error then says which).
  bool next();

  int columnCount() const;
  // The column's index, or -1 when the row has no column of that name.
  int columnIndex(const std::string& name) const;

  // Reads of the current row. An unknown column reads as NULL: 0, false, 0.0,
  // an empty string or no bytes.
  bool columnIsNull(const std::string& name) const;
  int64_t int64ForColumn(const std::string& name) const;
  bool boolForColumn(const std::string& name) const;
  double doubleForColumn(const std::string& name) const;
  std::string stringForColumn(const std::string& name) const;
  SqliteBytes bytesForColumn(const std::string& name) const;

  // The current row as column name -> value: NULL as null, integers as
  // integers, floats as doubles, text as strings and blobs as binary values
  // (`Dictionary::binary`, read back with `get_binary()`). The first column of
  // a repeated name wins.
  Dictionary rowDictionary() const;

  // Ends the cursor early and gives its statement back.
  void close();

 private:
  void mapColumns();

  SqliteDatabase* database_ = nullptr;
  std::shared_ptr<SqliteStatement> statement_;
  std::unordered_map<std::string, int> columns_;
  bool onRow_ = false;
  bool finished_ = false;
};

}  // namespace platform
