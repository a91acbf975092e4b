#pragma once

#include <cstdint>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Sqlite/SqliteValue.hpp"

namespace gx {

// A time-range query over one table, rendered as a SELECT with "?"
// placeholders and the values to bind to them. Only the time bounds come
// from outside (the script), and they are always bound, never written into
// the statement. A value type: copy it freely, use a copy per thread.
class SQLQuery {
 public:
  SQLQuery();
  // Reads "start" and "end" (milliseconds since 1970, fraction dropped),
  // "limit" and "order" when present; every other key keeps its default. A
  // value that is not a number counts as absent; numbers out of a field's
  // range are clamped to it.
  explicit SQLQuery(const platform::Dictionary& dictionary);
  virtual ~SQLQuery() = default;

  // Milliseconds since 1970; 0 (or less) leaves that end open.
  double start = 0;
  double end = 0;
  // Above 0 limits the rows.
  int32_t limit = -1;
  // 1 ascending, anything else descending.
  int64_t order = 1;

  // The statement, e.g. "SELECT * FROM logs WHERE timestamp >= ? ORDER BY
  // timestamp DESC LIMIT 10"; refills `arguments()` with the start and/or
  // end, in that order, as seconds since 1970.
  std::string render();
  const platform::SqliteArguments& arguments() const { return arguments_; }
  void addArgument(platform::SqliteValue value);

  const std::string& tableName() const { return tableName_; }

 protected:
  SQLQuery(std::string tableName, std::string orderColumn, std::string timestampColumn);
  void readDictionary(const platform::Dictionary& dictionary);

 private:
  std::string tableName_;
  std::string orderColumn_;
  std::string timestampColumn_;
  platform::SqliteArguments arguments_;
};

}  // namespace gx
