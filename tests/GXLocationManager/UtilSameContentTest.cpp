/*
 * Checks sameContent, a deep comparison of Dictionary values, in both argument orders because the
 * relation is expected to be symmetric. Object key order is ignored while array order counts.
 * Integers and floating values compare by numeric value across signedness. Booleans, strings and
 * numbers never match one another.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "Platform/Foundation/Dictionary.hpp"

namespace {

using platform::Dictionary;
using platform::sameContent;

TEST(UtilSameContentTest, Table) {
  struct Case {
    Dictionary a;
    Dictionary b;
    bool same;
  };
  // Two rows guard against wraparound: -1 as int64 must differ from the largest uint64, which has
  // the same bit pattern, while that largest value still equals itself.
  const Case cases[] = {
      {Dictionary::parse(R"({"a":1,"b":2})"), Dictionary::parse(R"({"b":2,"a":1})"), true},
      {Dictionary::parse(R"({"a":{"x":[1,2]},"b":null})"),
       Dictionary::parse(R"({"b":null,"a":{"x":[1,2]}})"), true},
      {Dictionary::parse("[1,2]"), Dictionary::parse("[2,1]"), false},
      {Dictionary(1), Dictionary(1.0), true},
      {Dictionary(1), Dictionary(1.5), false},
      {Dictionary(uint64_t{7}), Dictionary(int64_t{7}), true},
      {Dictionary(int64_t{-1}), Dictionary(uint64_t{18446744073709551615ULL}), false},
      {Dictionary(uint64_t{18446744073709551615ULL}), Dictionary(uint64_t{18446744073709551615ULL}),
       true},
      {Dictionary(true), Dictionary(1), false},
      {Dictionary("1"), Dictionary(1), false},
      {Dictionary::parse(R"({"a":1})"), Dictionary::parse(R"({"a":1,"b":2})"), false},
      {Dictionary::parse(R"({"a":1,"b":2})"), Dictionary::parse(R"({"a":1,"c":2})"), false},
      {Dictionary::object(), Dictionary::array(), false},
      {Dictionary(), Dictionary(), true},
      {Dictionary::parse(R"({"list":[{"k":1.0}]})"), Dictionary::parse(R"({"list":[{"k":1}]})"),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameContent(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(sameContent(c.b, c.a), c.same) << c.b.dump() << " vs " << c.a.dump();
  }
}

}  // namespace
