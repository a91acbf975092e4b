// The reader of JSON from outside: the same value the library's parser
// builds, within the nesting bound, whatever the size of an object.

#include "VelmoraDemo/JsonTreeReader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Dictionary;
using velmora::JsonTreeReader;

std::string nested(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// An object of `members` names, each given twice when `twice`.
std::string wide(size_t members, bool twice) {
  std::string text = "{";
  for (size_t round = 0; round < (twice ? 2u : 1u); ++round) {
    for (size_t i = 0; i < members; ++i) {
      text += (text.size() == 1 ? "\"m" : ",\"m") + std::to_string(i) +
              "\":" + std::to_string(i + round * members);
    }
  }
  return text + "}";
}

TEST(JsonTreeReaderTest, BuildsWhatTheLibraryBuildsNamesGivenTwiceIncluded) {
  for (const std::string& text :
       {std::string("{\"uuid\":\"a\",\"coords\":{\"latitude\":52.5,\"speed\":-1},\"x\":[1,\"b\","
                    "null,true,{}],\"big\":18446744073709551615,\"neg\":-3}"),
        std::string("[]"), std::string("\"text\""), std::string("{\"a\":1,\"b\":2,\"a\":3}"),
        // Past the members looked up one by one, and names given twice there.
        wide(40, false), wide(40, true), wide(3, true)}) {
    Dictionary read = JsonTreeReader::read(text);
    Dictionary expected = Dictionary::parse(text);
    EXPECT_EQ(read, expected) << text;
    // The order of the members too.
    EXPECT_EQ(read.dump(), expected.dump()) << text;
  }
}

TEST(JsonTreeReaderTest, NestingIsBoundedAndBadTextIsDiscarded) {
  struct Case {
    std::string text;
    bool parses;
    bool tooDeep;
  };
  const std::vector<Case> cases = {
      {nested(platform::kMaxNesting), true, false},
      {nested(platform::kMaxNesting + 1), false, true},
      {nested(100000), false, true},
      {"{\"a\":" + nested(platform::kMaxNesting - 1) + "}", true, false},
      {"{\"a\":" + nested(platform::kMaxNesting) + "}", false, true},
      {"{\"a\":1", false, false},
      {"{\"a\":1} trailing", false, false},
      {"1e400", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    bool tooDeep = !c.tooDeep;
    Dictionary read = JsonTreeReader::read(c.text, &tooDeep);
    EXPECT_EQ(!read.is_discarded(), c.parses) << c.text.substr(0, 40);
    EXPECT_EQ(tooDeep, c.tooDeep) << c.text.substr(0, 40);
  }
}

TEST(JsonTreeReaderTest, AnObjectOfHundredsOfThousandsOfMembersIsReadWhole) {
  // The size that kept the plain parser busy for over a minute.
  const std::string text = wide(300000, true);
  Dictionary read = JsonTreeReader::read(text);
  ASSERT_TRUE(read.is_object());
  ASSERT_EQ(read.size(), 300000u);
  EXPECT_EQ(read.begin().key(), "m0");
  EXPECT_EQ(read["m0"], 300000);
  EXPECT_EQ(read["m299999"], 599999);
}

}  // namespace
