/*
 * Reads a query's bounds from a dictionary and renders them as a SELECT statement with "?"
 * placeholders. The values for those placeholders are gathered in arguments_ in the same order.
 * readDictionary overwrites only the fields whose key holds a number. render clears the arguments
 * each time it runs, so use the SQL and the arguments from the same call. Table and column names
 * go into the SQL text exactly as given.
 */
#include "GXLocationManager/Log/SQLQuery.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace gx {

namespace {

// The key's value as a whole number clamped to [low, high]; none when the key
// is absent or its value is not a number.
std::optional<double> wholeNumber(const platform::Dictionary& dictionary, const char* key,
                                  double low, double high) {
  if (!dictionary.is_object()) {
    return std::nullopt;
  }
  auto it = dictionary.find(key);
  if (it == dictionary.end() || !it->is_number()) {
    return std::nullopt;
  }
  double value = 0;
  // Values above the signed range are read as unsigned so that get<int64_t> does not wrap them.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    value = static_cast<double>(it->get<int64_t>());
  } else if (it->is_number_unsigned()) {
    value = static_cast<double>(it->get<uint64_t>());
  } else {
    // Fractions are truncated toward zero, so 2.9 becomes 2 and -2.9 becomes -2.
    value = std::trunc(it->get<double>());
  }
  // clamp would pass a NaN through unchanged, so it is rejected here; infinities are clamped to
  // the bounds.
  if (std::isnan(value)) {
    return std::nullopt;
  }
  return std::clamp(value, low, high);
}

}  // namespace

SQLQuery::SQLQuery() : SQLQuery("MY_TABLE_NAME", "timestamp", "timestamp") {}

SQLQuery::SQLQuery(const platform::Dictionary& dictionary) : SQLQuery() {
  readDictionary(dictionary);
}

SQLQuery::SQLQuery(std::string tableName, std::string orderColumn, std::string timestampColumn)
    : tableName_(std::move(tableName)),
      orderColumn_(std::move(orderColumn)),
      timestampColumn_(std::move(timestampColumn)) {}

void SQLQuery::readDictionary(const platform::Dictionary& dictionary) {
  // Milliseconds fit a double exactly up to 2^53, far beyond any real date.
  constexpr double kMaxMillis = 9007199254740992.0;
  if (auto value = wholeNumber(dictionary, "start", -kMaxMillis, kMaxMillis)) {
    start = *value;
  }
  if (auto value = wholeNumber(dictionary, "end", -kMaxMillis, kMaxMillis)) {
    end = *value;
  }
  if (auto value = wholeNumber(dictionary, "limit", std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max())) {
    // The clamp to the int32 range above makes this cast exact.
    limit = static_cast<int32_t>(*value);
  }
  // The nearest doubles inside the 64-bit range, so the conversion is defined.
  if (auto value =
          wholeNumber(dictionary, "order", -9223372036854774784.0, 9223372036854774784.0)) {
    order = static_cast<int64_t>(*value);
  }
}

std::string SQLQuery::render() {
  arguments_.clear();
  std::string sql = "SELECT * FROM " + tableName_;
  // A bound of zero or less means no bound on that side.
  if (start > 0 || end > 0) {
    std::vector<std::string> conditions;
    if (start > 0) {
      conditions.push_back(timestampColumn_ + " >= ?");
      // Milliseconds become seconds for the timestamp column, so 2500 binds as 2.5. Conditions and
      // arguments are pushed in the same order so that each placeholder gets its own value.
      addArgument(start / 1000.0);
    }
    if (end > 0) {
      conditions.push_back(timestampColumn_ + " <= ?");
      addArgument(end / 1000.0);
    }
    sql += " WHERE " + conditions[0];
    for (size_t i = 1; i < conditions.size(); ++i) {
      sql += " AND " + conditions[i];
    }
  }
  // Only an order of exactly 1 sorts ascending; 0, -1 and every other value sort descending.
  sql += " ORDER BY " + orderColumn_ + (order == 1 ? " ASC" : " DESC");
  // A limit of zero or less adds no LIMIT clause, so every matching row is returned.
  if (limit > 0) {
    sql += " LIMIT " + std::to_string(limit);
  }
  return sql;
}

void SQLQuery::addArgument(platform::SqliteValue value) {
  arguments_.push_back(std::move(value));
}

}  // namespace gx
