/*
 * Tests the boolean flag's compare-and-set, get-and-set and plain set against a truth table and
 * under contention from several threads. Each table row builds a fresh flag, so no state carries
 * over from one row to the next.
 */
#include "GXLocationManager/Util/AtomicBoolean.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using gx::AtomicBoolean;

// One compareToAndSetValue row: the flag starts at initial, and the call asks to swap expected for
// value. answer is what the call returns, and after is the flag's value once it has run.
struct CompareCase {
  bool initial;
  bool expected;
  bool value;
  bool answer;
  bool after;
};

TEST(UtilAtomicBooleanTest, CompareToAndSetValueTable) {
  const CompareCase cases[] = {
      {false, false, true, true, true},   {false, true, false, false, false},
      {true, true, false, true, false},   {true, false, true, false, true},
      {false, false, false, true, false}, {true, true, true, true, true},
  };
  for (const auto& c : cases) {
    AtomicBoolean flag(c.initial);
    // The swap happens exactly when initial equals expected. For example, in {true, false, true}
    // there is no match, so the call returns false and the flag stays true.
    EXPECT_EQ(flag.compareToAndSetValue(c.expected, c.value), c.answer)
        << c.initial << c.expected << c.value;
    EXPECT_EQ(flag.getValue(), c.after) << c.initial << c.expected << c.value;
  }
  // The same claim twice: the second finds the flag already taken.
  AtomicBoolean busy;
  EXPECT_TRUE(busy.compareToAndSetValue(false, true));
  EXPECT_FALSE(busy.compareToAndSetValue(false, true));
  EXPECT_TRUE(busy.getValue());
}

TEST(UtilAtomicBooleanTest, GetAndSetValueAnswersThePreviousValue) {
  AtomicBoolean flag;
  EXPECT_FALSE(flag.getValue());
  EXPECT_FALSE(flag.getAndSetValue(true));
  EXPECT_TRUE(flag.getValue());
  EXPECT_TRUE(flag.getAndSetValue(true));
  EXPECT_TRUE(flag.getAndSetValue(false));
  EXPECT_FALSE(flag.getValue());
  flag.setValue(true);
  EXPECT_TRUE(flag.getValue());
}

TEST(UtilAtomicBooleanTest, OnlyOneThreadClaimsTheFlag) {
  for (int round = 0; round < 50; ++round) {
    AtomicBoolean flag;
    std::atomic<int> claims{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // getAndSetValue returns the value held before the write, so only the thread that finds
        // false counts a claim; claims must end at 1 in every round.
        if (!flag.getAndSetValue(true)) {
          ++claims;
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    ASSERT_EQ(claims.load(), 1);
  }
}

}  // namespace
