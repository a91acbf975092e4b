/*
 * Checks the conversion between seconds since the Unix epoch and fixed-width UTC text with
 * millisecond precision, in both directions. format is tested for truncation, moments before 1970,
 * non-finite input and clamping to the years 0000 to 9999. parse is tested for its strict shape
 * and for calendar validity. holds reports whether a moment fits the printable range without
 * clamping. Each accepted text is expected to parse back and then reformat to the same string.
 */
#include "GXLocationManager/Util/DateFormatter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace {

using gx::DateFormatter;

TEST(UtilDateFormatterTest, FormatTable) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "1970-01-01T00:00:00.000Z"},
      {1797408000.0, "2026-12-16T08:00:00.000Z"},
      // Milliseconds are truncated, never rounded.
      {1797408000.1239, "2026-12-16T08:00:00.123Z"},
      {1797408059.9999, "2026-12-16T08:00:59.999Z"},
      {1.001, "1970-01-01T00:00:01.001Z"},
      {951782400.0, "2000-02-29T00:00:00.000Z"},
      {978307200.0, "2001-01-01T00:00:00.000Z"},
      {4102444799.999, "2099-12-31T23:59:59.999Z"},
      // Before 1970 the instant still lands on its own millisecond.
      {-0.001, "1969-12-31T23:59:59.999Z"},
      {-0.0005, "1969-12-31T23:59:59.999Z"},
      {-1.5, "1969-12-31T23:59:58.500Z"},
      {-86400.0, "1969-12-31T00:00:00.000Z"},
      {-2208988800.0, "1900-01-01T00:00:00.000Z"},
  };
  // Negative inputs move toward earlier time instead of toward zero: -0.0005 lands on 23:59:59.999
  // of the prior day, just as -0.001 does.
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(DateFormatter::format(seconds), text) << std::fixed << seconds;
  }
}

TEST(UtilDateFormatterTest, ParseTable) {
  const std::pair<const char*, double> valid[] = {
      {"1970-01-01T00:00:00.000Z", 0.0},
      {"2026-12-16T08:00:00.123Z", 1797408000.123},
      {"1969-12-31T23:59:59.999Z", -0.001},
      {"2000-02-29T12:30:45.500Z", 951827445.5},
  };
  for (const auto& [text, seconds] : valid) {
    auto parsed = DateFormatter::parse(text);
    ASSERT_TRUE(parsed) << text;
    // A tolerance is needed because values such as 1797408000.123 are not exact in binary;
    // reformatting must still give back the identical text.
    EXPECT_NEAR(*parsed, seconds, 1e-6) << text;
    EXPECT_EQ(DateFormatter::format(*parsed), text);
  }
  // Each row breaks one rule: missing milliseconds, a space for T, no Z or an offset instead,
  // stray whitespace, a field out of range, a padded or signed year, or a day the month lacks
  // (2025 is not a leap year).
  const char* invalid[] = {
      "",
      "2026-12-16T08:00:00Z",
      "2026-12-16 08:00:00.000Z",
      "2026-12-16T08:00:00.000",
      "2026-12-16T08:00:00.000Z ",
      " 2026-12-16T08:00:00.000Z",
      "2026-13-16T08:00:00.000Z",
      "2026-00-16T08:00:00.000Z",
      "2026-12-32T08:00:00.000Z",
      "2026-12-16T24:00:00.000Z",
      "2026-12-16T08:60:00.000Z",
      "2026-12-16T08:00:00.000+01:00",
      "yesterday at noon, roughly!",
      "2026- 1-16T08:00:00.000Z",
      "+026-12-16T08:00:00.000Z",
      "2026-02-31T08:00:00.000Z",
      "2025-02-29T08:00:00.000Z",
  };
  for (const char* text : invalid) {
    EXPECT_FALSE(DateFormatter::parse(text)) << text;
  }
}

// NaN and infinity give the epoch text instead of failing, so format still returns a string of the
// usual shape for them.
TEST(UtilDateFormatterTest, NotFiniteFormatsAsTheEpoch) {
  EXPECT_EQ(DateFormatter::format(std::nan("")), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(DateFormatter::format(std::numeric_limits<double>::infinity()),
            "1970-01-01T00:00:00.000Z");
}

// The format holds the years 0000 to 9999: a moment beyond prints as the
// nearest end, never as a longer year or an hour past 23.
TEST(UtilDateFormatterTest, EveryTextParsesBack) {
  const double latest = DateFormatter::kLatest;
  const double earliest = DateFormatter::kEarliest;
  const std::pair<double, const char*> cases[] = {
      {earliest, "0000-01-01T00:00:00.000Z"}, {earliest - 0.001, "0000-01-01T00:00:00.000Z"},
      {latest, "9999-12-31T23:59:59.999Z"},   {latest + 0.001, "9999-12-31T23:59:59.999Z"},
      {1e12, "9999-12-31T23:59:59.999Z"},     {1e300, "9999-12-31T23:59:59.999Z"},
      {-1e300, "0000-01-01T00:00:00.000Z"},
  };
  for (const auto& [seconds, text] : cases) {
    const std::string formatted = DateFormatter::format(seconds);
    EXPECT_EQ(formatted, text) << seconds;
    EXPECT_TRUE(DateFormatter::parse(formatted)) << formatted;
  }
  struct Row {
    double seconds;
    bool held;
  };
  // holds is stricter than format. One millisecond outside kEarliest or kLatest, or a non-finite
  // value, gives false, even though format clamps such a moment to a valid text.
  for (const Row& row : {Row{earliest, true}, Row{earliest - 0.001, false}, Row{latest, true},
                         Row{latest + 0.001, false}, Row{0, true}, Row{std::nan(""), false},
                         Row{std::numeric_limits<double>::infinity(), false}}) {
    EXPECT_EQ(DateFormatter::holds(row.seconds), row.held) << std::fixed << row.seconds;
  }
}

}  // namespace
