#include "Platform/ReactNative/ScriptContext.hpp"

#include <gtest/gtest.h>

#include <iterator>

#include "Platform/Foundation/Dictionary.hpp"

namespace {

using platform::Dictionary;

// A script can build a value of any depth; one beyond the bound is refused
// as it crosses into native code, before anything copies it.
TEST(ScriptContextTest, ValuesNestedBeyondTheBoundAreNotConverted) {
  rn::ScriptContext context;
  ASSERT_TRUE(context.evaluate(
      "function nest(levels) { let v = 1; for (let i = 0; i < levels; i++) v = [v]; return v; }"
      "function nestFirst(levels) { return {a: nest(levels - 1), b: 2}; }",
      "nest.js"));
  auto atBound = context.toDictionary(context.callGlobal("nest", Dictionary::array({100})));
  ASSERT_TRUE(atBound);
  EXPECT_FALSE(platform::nestsDeeperThan(*atBound));
  for (const char* function : {"nest", "nestFirst"}) {
    for (int levels : {101, 100000}) {
      SCOPED_TRACE(std::string(function) + " " + std::to_string(levels));
      EXPECT_FALSE(context.toDictionary(context.callGlobal(function, Dictionary::array({levels}))));
    }
  }
}

// A script's object of a million members (the extras a `setConfig` may carry)
// crosses in one read of its text, members in the script's order; read
// member by member into an insertion-ordered object it took half an hour.
TEST(ScriptContextTest, AnObjectOfAMillionMembersIsConvertedWhole) {
  rn::ScriptContext context;
  ASSERT_TRUE(context.evaluate(
      "function wide(n) { const o = {first: 'a'}; for (let i = 0; i < n; i++) o['m' + i] = i;"
      " o.last = {n}; return o; }",
      "wide.js"));
  auto wide = context.toDictionary(context.callGlobal("wide", Dictionary::array({1000000})));
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->size(), 1000002u);
  EXPECT_EQ(wide->begin().key(), "first");
  EXPECT_EQ(std::next(wide->begin(), 500001).key(), "m500000");
  EXPECT_EQ((*wide)["m999999"], 999999);
  EXPECT_EQ((--wide->end()).key(), "last");
  EXPECT_EQ((*wide)["last"], (Dictionary{{"n", 1000000}}));
}

}  // namespace
