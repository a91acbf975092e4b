#include "Platform/Foundation/AsciiText.hpp"

#include <gtest/gtest.h>

namespace {

using platform::asciiLowercase;

TEST(AsciiTextTest, LowersAsciiLettersOnly) {
  EXPECT_EQ(asciiLowercase("HTTPS"), "https");
  EXPECT_EQ(asciiLowercase("WhenInUse"), "wheninuse");
  // The letters' neighbours in the table, digits and signs stay.
  EXPECT_EQ(asciiLowercase("@AZ[`az{09-_"), "@az[`az{09-_");
  EXPECT_EQ(asciiLowercase(""), "");
  // Bytes of UTF-8 text are not letters to it, whatever the locale.
  EXPECT_EQ(asciiLowercase("\xC3\x84RGER"), "\xC3\x84rger");
}

}  // namespace
