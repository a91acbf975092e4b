#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"

namespace {

using platform::Dictionary;
using platform::kMaxNesting;
using platform::nestsDeeperThan;
using platform::parseWithinNesting;

// `levels` arrays inside each other around `inner`.
std::string nested(size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(DictionaryNestingTest, BoundTable) {
  struct Case {
    std::string text;
    bool tooDeep;
  };
  const Case cases[] = {
      {"1", false},
      {nested(kMaxNesting), false},
      {nested(kMaxNesting + 1), true},
      // Objects count like arrays, and one deep branch among wide ones is enough.
      {R"({"a":[1,2,{"b":)" + nested(kMaxNesting - 3) + "}],\"c\":{}}", false},
      {R"({"a":[1,2,{"b":)" + nested(kMaxNesting - 2) + "}],\"c\":{}}", true},
      {R"([{}, [], )" + nested(kMaxNesting) + "]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string error;
    bool tooDeep = false;
    const Dictionary parsed = parseWithinNesting(c.text, &error, &tooDeep);
    EXPECT_EQ(tooDeep, c.tooDeep);
    EXPECT_EQ(parsed.is_discarded(), c.tooDeep);
    EXPECT_EQ(error.empty(), !c.tooDeep) << error;
    if (c.tooDeep) {
      EXPECT_EQ(error, "nested deeper than 100 levels");
      EXPECT_EQ(platform::unwritableReason(Dictionary::parse(c.text)), error);
    } else {
      EXPECT_FALSE(nestsDeeperThan(parsed));
      EXPECT_FALSE(platform::unwritableReason(parsed));
    }
  }
  EXPECT_FALSE(nestsDeeperThan(Dictionary(1), 0));
  EXPECT_TRUE(nestsDeeperThan(Dictionary::array(), 0));
  EXPECT_FALSE(nestsDeeperThan(Dictionary::array(), 1));

  bool tooDeep = true;
  std::string error;
  EXPECT_TRUE(parseWithinNesting("[1,", &error, &tooDeep).is_discarded());
  EXPECT_FALSE(tooDeep);
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  EXPECT_EQ(platform::unwritableReason(Dictionary{{"a", std::numeric_limits<double>::infinity()}}),
            "a number JSON cannot hold (NaN or infinity)");
}

// Members beyond the bound are left out one by one; a deep member that is
// not the last one would make plain parsing copy it, and overflow the stack.
TEST(DictionaryNestingTest, MembersBeyondTheBoundAreLeftOut) {
  std::vector<std::string> refused;
  const Dictionary parsed = platform::parseMembersWithinNesting(
      R"({"deep":)" + nested(200000) + R"(,"keep":1,"edge":)" + nested(kMaxNesting) +
          R"(,"over":{"a":)" + nested(kMaxNesting) + "}}",
      refused);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(refused, (std::vector<std::string>{"deep", "over"}));
  EXPECT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed["keep"], 1);
  EXPECT_FALSE(nestsDeeperThan(parsed["edge"]));
  EXPECT_TRUE(nestsDeeperThan(parsed["edge"], kMaxNesting - 1));

  EXPECT_TRUE(platform::parseMembersWithinNesting(nested(kMaxNesting + 1), refused).is_discarded());
  EXPECT_TRUE(refused.empty());
  EXPECT_TRUE(platform::parseMembersWithinNesting("[1]", refused).is_array());
  EXPECT_TRUE(
      platform::parseMembersWithinNesting(R"({"x":)" + nested(200000), refused).is_discarded());
}

// Copying or writing a value this deep would overflow the stack; measuring
// it and refusing its text must not.
TEST(DictionaryNestingTest, ValuesNestedWithoutBoundAreRefusedWithoutRecursion) {
  const size_t depth = 200000;
  const Dictionary deep = Dictionary::parse(nested(depth));
  EXPECT_TRUE(nestsDeeperThan(deep));
  EXPECT_FALSE(nestsDeeperThan(deep, depth));
  EXPECT_TRUE(platform::unwritableReason(deep));
  bool tooDeep = false;
  EXPECT_TRUE(parseWithinNesting(std::string(16u << 20, '['), nullptr, &tooDeep).is_discarded());
  EXPECT_TRUE(tooDeep);
}

}  // namespace
