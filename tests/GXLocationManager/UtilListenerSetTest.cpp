/*
 * Checks that ListenerSet keeps a walk stable while callbacks change the set, and that a walk
 * started off the main thread runs its callbacks on the main thread. add returns a Ref handle for
 * remove, which reports whether that handle was still present.
 */
#include "GXLocationManager/Util/ListenerSet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VirtualTimeTest.hpp"

namespace {

using Listener = std::function<void(const std::string&)>;
using Set = gx::ListenerSet<Listener>;

class UtilListenerSetTest : public testsupport::VirtualTimeTest {};

TEST_F(UtilListenerSetTest, CallbackMayRemoveItselfAndAddOthersDuringAWalk) {
  Set set;
  std::vector<std::string> calls;
  Set::Ref self;
  self = set.add([&](const std::string& event) {
    calls.push_back("self:" + event);
    EXPECT_TRUE(set.remove(self));
    set.add([&](const std::string& e) { calls.push_back("added:" + e); });
  });
  auto keeper = set.add([&](const std::string& event) { calls.push_back("keeper:" + event); });

  // The walk covers the members present when it starts. The listener added mid-walk is not called
  // for "one", and self removing itself does not skip keeper.
  set.forEach([](Listener& listener) { listener("one"); });
  EXPECT_EQ(calls, (std::vector<std::string>{"self:one", "keeper:one"}));
  calls.clear();
  set.forEach([](Listener& listener) { listener("two"); });
  // On the second walk self is gone and the added listener runs after keeper, which keeps
  // insertion order.
  EXPECT_EQ(calls, (std::vector<std::string>{"keeper:two", "added:two"}));
  EXPECT_FALSE(set.remove(self));
  EXPECT_TRUE(set.remove(keeper));
  EXPECT_EQ(set.count(), 1u);
  set.removeAll();
  EXPECT_EQ(set.count(), 0u);
}

TEST_F(UtilListenerSetTest, WalkFromAWorkerLandsOnMain) {
  Set set;
  std::vector<std::thread::id> ranOn;
  set.add([&](const std::string&) { ranOn.push_back(std::this_thread::get_id()); });
  set.add([&](const std::string&) { ranOn.push_back(std::this_thread::get_id()); });
  std::atomic<bool> walked{false};
  std::thread worker([&] {
    set.forEach([](Listener& listener) { listener("event"); });
    walked = true;
  });
  // The worker's forEach returns only after the main loop here has run both callbacks, so the loop
  // is pumped until walked is set, with a limit of 10.
  EXPECT_TRUE(loop().runUntil([&] { return walked.load(); }, 10));
  worker.join();
  ASSERT_EQ(ranOn.size(), 2u);
  EXPECT_EQ(ranOn[0], std::this_thread::get_id());
  EXPECT_EQ(ranOn[1], std::this_thread::get_id());
}

}  // namespace
