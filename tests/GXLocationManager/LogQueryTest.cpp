/*
 * Tests the SQL that SQLQuery and LogQuery render, and the arguments bound to it. Script
 * dictionary keys become WHERE bounds, ORDER BY direction and LIMIT. Out-of-range numbers are
 * clamped, fractions truncated, and values of other types or a non-dictionary input fall back to
 * the defaults.
 */
#include "GXLocationManager/Log/LogQuery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gx::LogQuery;
using platform::Dictionary;
using platform::SqliteValue;

TEST(LogQueryTest, DefaultsOfTheBaseAndTheLogQuery) {
  gx::SQLQuery base;
  // The base class renders with a placeholder table name.
  EXPECT_EQ(base.render(), "SELECT * FROM MY_TABLE_NAME ORDER BY timestamp ASC");
  LogQuery log;
  // Zero start and end mean no bound, limit -1 means no limit, and order 1 means ascending.
  EXPECT_EQ(log.start, 0);
  EXPECT_EQ(log.end, 0);
  EXPECT_EQ(log.limit, -1);
  EXPECT_EQ(log.order, 1);
  EXPECT_EQ(log.render(), "SELECT * FROM logs ORDER BY timestamp ASC");
  EXPECT_TRUE(log.arguments().empty());
}

TEST(LogQueryTest, RendersFromTheScriptsDictionary) {
  struct Case {
    const char* dictionary;
    const char* sql;
    std::vector<SqliteValue> arguments;
  };
  // start and end are in milliseconds and bound as seconds: 1700000000500 becomes 1700000000.5.
  // start 1000.9 binds 1.0, so the milliseconds are truncated before dividing. Only order 1 sorts
  // ascending; 0, 2 and a clamped 1e300 sort descending. A zero or negative limit renders none.
  const Case cases[] = {
      {R"({"start": 1700000000000, "limit": 10, "order": 0})",
       "SELECT * FROM logs WHERE timestamp >= ? ORDER BY timestamp DESC LIMIT 10",
       {1700000000.0}},
      {R"({"start": 0, "end": 0})", "SELECT * FROM logs ORDER BY timestamp ASC", {}},
      {R"({"order": 1})", "SELECT * FROM logs ORDER BY timestamp ASC", {}},
      {R"({"order": 2})", "SELECT * FROM logs ORDER BY timestamp DESC", {}},
      {R"({"limit": 0})", "SELECT * FROM logs ORDER BY timestamp ASC", {}},
      {R"({"end": 1700000000500})",
       "SELECT * FROM logs WHERE timestamp <= ? ORDER BY timestamp ASC",
       {1700000000.5}},
      {R"({"start": 1000.9, "end": 3000})",
       "SELECT * FROM logs WHERE timestamp >= ? AND timestamp <= ? ORDER BY timestamp ASC",
       {1.0, 3.0}},
      {R"({"start": -5, "limit": -3})", "SELECT * FROM logs ORDER BY timestamp ASC", {}},
      // Clamped to the field's range, not wrapped.
      {R"({"limit": 99999999999})",
       "SELECT * FROM logs ORDER BY timestamp ASC LIMIT 2147483647",
       {}},
      {R"({"limit": -99999999999})", "SELECT * FROM logs ORDER BY timestamp ASC", {}},
      {R"({"order": 1e300})", "SELECT * FROM logs ORDER BY timestamp DESC", {}},
      {R"({"limit": 4.9})", "SELECT * FROM logs ORDER BY timestamp ASC LIMIT 4", {}},
      // Another kind of value counts as absent.
      {R"({"start": null, "end": "5", "limit": true, "order": [0]})",
       "SELECT * FROM logs ORDER BY timestamp ASC",
       {}},
      {R"({"start": "1700000000000; DROP TABLE logs", "limit": "1"})",
       "SELECT * FROM logs ORDER BY timestamp ASC",
       {}},
      {R"([1, 2])", "SELECT * FROM logs ORDER BY timestamp ASC", {}},
  };
  for (const auto& c : cases) {
    // Every case checks the SQL and its bound arguments together.
    LogQuery query(Dictionary::parse(c.dictionary));
    EXPECT_EQ(query.render(), c.sql) << c.dictionary;
    EXPECT_EQ(query.arguments(), c.arguments) << c.dictionary;
  }
}

// render rebuilds the argument list from the fields, so the hand-added 7 is discarded and start
// 2000 and end 4000 bind as 2.0 and 4.0.
TEST(LogQueryTest, RenderRefillsTheArguments) {
  LogQuery query;
  query.start = 2000;
  query.render();
  query.addArgument(SqliteValue(7));
  query.end = 4000;
  query.render();
  EXPECT_EQ(query.arguments(), (std::vector<SqliteValue>{2.0, 4.0}));
}

}  // namespace
