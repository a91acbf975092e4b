#include "Platform/ReactNative/ScriptContext.hpp"

#include <gtest/gtest.h>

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

}  // namespace
