// The reader of JSON from outside: the same value the library's parser
// builds, within the nesting bound, whatever the size of an object.

#include "Platform/Foundation/JsonReader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::Dictionary;
using platform::JsonReader;

std::string bracketed(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// An object of `members` names, each given twice when `twice`.
std::string wideObject(size_t members, bool twice) {
  std::string text = "{";
  for (size_t round = 0; round < (twice ? 2u : 1u); ++round) {
    for (size_t i = 0; i < members; ++i) {
      text += (text.size() == 1 ? "\"m" : ",\"m") + std::to_string(i) +
              "\":" + std::to_string(i + round * members);
    }
  }
  return text + "}";
}

// The kinds of every value inside, in order: equality alone takes 1 for 1.0
// and a signed 1 for an unsigned one.
std::string kindsOf(const Dictionary& value) {
  std::string out = std::to_string(static_cast<int>(value.type()));
  if (value.is_structured()) {
    out += '(';
    for (const auto& member : value) {
      out += kindsOf(member) + ',';
    }
    out += ')';
  }
  return out;
}

// The library's own value, order and kinds included.
void expectAsTheLibraryBuilds(const std::string& text) {
  SCOPED_TRACE(text.substr(0, 60));
  const Dictionary expected = Dictionary::parse(text);
  std::string error;
  const Dictionary read = JsonReader::read(text, &error);
  ASSERT_FALSE(read.is_discarded()) << error;
  EXPECT_EQ(read, expected);
  EXPECT_EQ(read.dump(), expected.dump());
  EXPECT_EQ(kindsOf(read), kindsOf(expected));
  EXPECT_TRUE(JsonReader::accepts(text));
}

TEST(JsonReaderTest, BuildsWhatTheLibraryBuildsNamesGivenTwiceIncluded) {
  for (const std::string& text : {
           std::string("{\"uuid\":\"a\",\"coords\":{\"latitude\":52.5,\"speed\":-1},\"x\":[1,\"b\","
                       "null,true,false,{}],\"big\":18446744073709551615,\"neg\":-3}"),
           std::string("[]"),
           std::string("\"text\""),
           std::string("{\"a\":1,\"b\":2,\"a\":3}"),
           std::string("{\"a\":{\"x\":1},\"b\":2,\"a\":[3]}"),
           // Past the members looked up one by one, and names given twice there.
           wideObject(40, false),
           wideObject(40, true),
           wideObject(3, true),
           // Numbers at the edges of their kinds: the library keeps integers
           // that fit, signed when negative, and takes the others as doubles.
           std::string("[0,-0,-0.0,1.0,1e2,1E-2,-9223372036854775808,-9223372036854775809,"
                       "18446744073709551616,9223372036854775807,9223372036854775808,"
                       "1e-400,4.9e-324,2.2250738585072011e-308,1.7976931348623157e308,"
                       "0.1000000000000000055511151231257827,123456789012345678901234567890]"),
           // Escapes, a surrogate pair, a NUL in a string, and UTF-8 text.
           std::string(
               "[\"\\u0000\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"\\ud83d\\ude00\",\"\xC3\xA9\xE2\x82"
               "\xAC\xF0\x9F\x98\x80\",\"\\u00e9\"]"),
           std::string("{\"\":\"empty name\",\"\\u0041\":\"A\"}"),
           // A byte-order mark at the start, and white space around.
           std::string("\xEF\xBB\xBF {\"a\" : [ 1 , 2 ] }\r\n\t"),
       }) {
    expectAsTheLibraryBuilds(text);
  }
}

// Seeded: decimal texts of every length, the nearest double of each.
TEST(JsonReaderTest, NumbersAreTheNearestDoubleAsTheLibraryMakesThem) {
  std::mt19937_64 random(46);
  std::uniform_real_distribution<double> exponent(-320, 308);
  std::uniform_int_distribution<int> digits(1, 25);
  std::string text = "[";
  for (int i = 0; i < 4000; ++i) {
    char number[64];
    if (i % 2 == 0) {
      std::snprintf(number, sizeof number, "%.*g", digits(random),
                    std::pow(10.0, exponent(random)) * (i % 4 == 0 ? -1 : 1));
    } else {
      std::snprintf(number, sizeof number, "%llu%s",
                    static_cast<unsigned long long>(random() >> (random() % 64)),
                    i % 3 == 0 ? "e-7" : "");
    }
    text += (i > 0 ? "," : "") + std::string(number);
  }
  expectAsTheLibraryBuilds(text + "]");
}

TEST(JsonReaderTest, RefusesWhatTheLibraryRefuses) {
  const std::vector<std::string> cases = {
      "",
      " ",
      "{\"a\":1",
      "{\"a\":1} trailing",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "[.5]",
      "1.",
      "+1",
      "-",
      "1e",
      "NaN",
      "[Infinity]",
      "'a'",
      "{a:1}",
      "[1 2]",
      "// note\n1",
      "tru",
      "nul",
      // Beyond the doubles' range.
      "1e400",
      "[-1.8e308]",
      // Control characters, bad escapes and half surrogate pairs.
      "\"a\nb\"",
      "\"\\x41\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\ud800\\u0041\"",
      "\"\\udc00\"",
      "{\"\\udfff\":1}",
      // Bytes that are not UTF-8: a lone continuation, an overlong form, an
      // encoded surrogate, past U+10FFFF, a cut sequence.
      "\"\x80\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"",
      // A NUL byte inside the text, and a cut mark.
      std::string("[1\0]", 4),
      std::string(" \0 1", 4),
      "\xEF\xBB",
  };
  // The library's parser stops at a NUL byte after the value and takes the
  // text before it; here the whole text must be JSON.
  for (const std::string& text : {std::string("[1]\0", 4), std::string("{}\0{\"a\":1}", 10)}) {
    EXPECT_TRUE(Dictionary::accept(text));
    EXPECT_TRUE(JsonReader::read(text).is_discarded());
  }
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_FALSE(Dictionary::accept(text));
    std::string error;
    bool tooDeep = true;
    EXPECT_TRUE(JsonReader::read(text, &error, &tooDeep).is_discarded());
    EXPECT_FALSE(tooDeep);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(JsonReader::accepts(text));
    std::vector<std::string> refused{"stale"};
    EXPECT_TRUE(JsonReader::readMembers(text, refused).is_discarded());
    EXPECT_TRUE(refused.empty());
  }
}

TEST(JsonReaderTest, NestingIsBounded) {
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {bracketed(platform::kMaxNesting), true},
      {bracketed(platform::kMaxNesting + 1), false},
      {bracketed(100000), false},
      {std::string(16u << 20, '['), false},
      {"{\"a\":" + bracketed(platform::kMaxNesting - 1) + "}", true},
      {"{\"a\":" + bracketed(platform::kMaxNesting) + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    bool tooDeep = c.parses;
    std::string error;
    Dictionary read = JsonReader::read(c.text, &error, &tooDeep);
    EXPECT_EQ(!read.is_discarded(), c.parses);
    EXPECT_EQ(tooDeep, !c.parses);
    EXPECT_EQ(error, c.parses ? "" : "nested deeper than 100 levels");
    EXPECT_EQ(JsonReader::accepts(c.text), c.parses);
  }
}

TEST(JsonReaderTest, AnObjectOfHundredsOfThousandsOfMembersIsReadWhole) {
  // The size that kept the insertion-ordered parser busy for minutes.
  const std::string text = wideObject(300000, true);
  Dictionary read = JsonReader::read(text);
  ASSERT_TRUE(read.is_object());
  ASSERT_EQ(read.size(), 300000u);
  EXPECT_EQ(read.begin().key(), "m0");
  EXPECT_EQ((--read.end()).key(), "m299999");
  EXPECT_EQ(read["m0"], 300000);
  EXPECT_EQ(read["m299999"], 599999);

  std::vector<std::string> refused;
  Dictionary members = JsonReader::readMembers(
      text.substr(0, text.size() - 1) + ",\"deep\":" + bracketed(platform::kMaxNesting + 1) + "}",
      refused);
  EXPECT_EQ(refused, std::vector<std::string>{"deep"});
  EXPECT_EQ(members.size(), 300000u);
  EXPECT_EQ(members.dump(), read.dump());
}

// The private files' CBOR: what the library wrote comes back as it was,
// a wide object in its order, and a member nested too deep is left out.
TEST(JsonReaderTest, CborDocumentsAreReadByMember) {
  Dictionary document = JsonReader::read(wideObject(50000, false));
  document["bytes"] = Dictionary::binary({1, 2, 3});
  document["float"] = 0.5;
  document["negative"] = -7;
  document["text"] = "\xC3\xA9";
  std::vector<std::string> refused{"stale"};
  Dictionary read = JsonReader::readCborMembers(Dictionary::to_cbor(document), refused);
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(read, document);
  EXPECT_EQ(read.dump(), document.dump());
  EXPECT_EQ(kindsOf(read), kindsOf(document));

  Dictionary deep = Dictionary::parse(bracketed(platform::kMaxNesting + 1));
  Dictionary withDeep = {{"keep", 1}, {"deep", deep}, {"edge", deep[0]}};
  read = JsonReader::readCborMembers(Dictionary::to_cbor(withDeep), refused);
  EXPECT_EQ(refused, std::vector<std::string>{"deep"});
  EXPECT_EQ(read, (Dictionary{{"keep", 1}, {"edge", deep[0]}}));
  EXPECT_TRUE(JsonReader::readCborMembers(Dictionary::to_cbor(deep), refused).is_discarded());
  EXPECT_TRUE(JsonReader::readCborMembers({0xA1, 0x61}, refused).is_discarded());
}

}  // namespace
