/*
 * Checks the text form of numbers: doubles print in the shortest form that reads back to the same
 * value, and 64-bit integers print exactly, including both ends of their range.
 */
#include "GXLocationManager/Util/NumberText.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using gx::NumberText;

TEST(UtilNumberTextTest, DoublesPrintShortestRoundTrip) {
  // Negative zero prints without a sign, and NaN and the infinities print as plain words instead
  // of failing.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {-12.25, "-12.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "0"},
      {1e21, "1e+21"},
      {45.123456789, "45.123456789"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(NumberText::format(value), text);
  }
  // These values have no short exact decimal form, so they are checked by a round trip through
  // from_chars instead of against fixed text.
  for (double value : {1.0 / 3.0, 6.02214076e23, -1e-300, 37.33233141}) {
    std::string text = NumberText::format(value);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, value) << text;
  }
}

TEST(UtilNumberTextTest, IntegersPrintExactly) {
  EXPECT_EQ(NumberText::format(int64_t{0}), "0");
  EXPECT_EQ(NumberText::format(int64_t{-42}), "-42");
  EXPECT_EQ(NumberText::format(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(NumberText::format(std::numeric_limits<int64_t>::max()), "9223372036854775807");
}

}  // namespace
