/*
 * Checks how Reachability reports network changes made in the simulated world. The fixture's
 * watch() installs up and down handlers that append to calls the status text, the whole seconds
 * since SetUp, and an "off main" mark when a handler runs off the main thread. The first test
 * shows that changes are heard only between startNotifier and stopNotifier, that they are queued
 * rather than delivered inside setNetwork, and that setting the same network again is not heard.
 * The second shows that changes made while the app is suspended reach it only as the network it
 * finds on waking.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Http/Reachability.hpp"
#include "tests/Platform/SimTestSupport.hpp"

namespace {

using platform::sim::AppLifecycle;
using platform::sim::NetworkType;

class SimNetworkTest : public simtest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // start_ is read after the base SetUp, so elapsed times count from the clock as that setup
    // leaves it.
    start_ = now();
  }
  // Records each callback with the seconds since the test began and whether it
  // ran on the main thread.
  void watch(platform::Reachability& reachability) {
    // record is a factory: each call captures its label and returns a handler, so up and down
    // calls share one format.
    auto record = [this](const char* what) {
      return [this, what](platform::Reachability& r) {
        // The cast truncates, so a call 300.9 s after SetUp is recorded as "+300".
        calls.push_back(std::string(what) + " " + r.statusText() + " +" +
                        std::to_string(static_cast<int>(now() - start_)) +
                        (loop().isMainThread() ? "" : " off main"));
      };
    };
    reachability.setReachableHandler(record("up"));
    reachability.setUnreachableHandler(record("down"));
  }
  std::vector<std::string> calls;

 private:
  double start_ = 0;
};

TEST_F(SimNetworkTest, ReachabilityCallsBackOnMainAtTheTimeOfAChangeOnly) {
  platform::Reachability reachability;
  watch(reachability);
  world().setNetwork(NetworkType::None);  // before start: not heard
  EXPECT_TRUE(reachability.startNotifier());
  // A second start while the notifier is already running returns false.
  EXPECT_FALSE(reachability.startNotifier());
  // The network is already None, so this is no change and nothing is queued.
  world().setNetwork(NetworkType::None);
  advance(300);
  world().setNetwork(NetworkType::Cellular);
  EXPECT_TRUE(calls.empty()) << "heard inside setNetwork";
  // The queued call runs when the loop drains, and the expected "+300" shows it carries the time
  // of the change.
  loop().runUntilIdle();
  advance(5);
  // The WiFi and None changes are delivered within their advances, at +305 and +310, with no
  // explicit drain.
  world().setNetwork(NetworkType::WiFi);
  advance(5);
  world().setNetwork(NetworkType::None);
  advance(5);
  EXPECT_EQ(calls, (std::vector<std::string>{"up Cellular +300", "up WiFi +305",
                                             "down No Connection +310"}));
  // The status and flags reflect the latest network, not only the callbacks.
  EXPECT_EQ(reachability.currentStatus(), platform::NetworkStatus::NotReachable);
  EXPECT_EQ(reachability.flagsText(), "---");
  // After stopping, later changes add no calls, yet currentStatus and isReachableViaWiFi still
  // read the live network.
  reachability.stopNotifier();
  world().setNetwork(NetworkType::WiFi);
  advance(5);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_TRUE(reachability.isReachableViaWiFi());
  EXPECT_EQ(static_cast<int>(reachability.currentStatus()), 2);
}

TEST_F(SimNetworkTest, ReachabilityChangesWhileSuspendedAreHeardOnResume) {
  platform::Reachability reachability;
  watch(reachability);
  reachability.startNotifier();
  world().suspend();
  // Draining lets the suspension take effect before the network changes begin.
  loop().runUntilIdle();
  ASSERT_EQ(world().lifecycle(), AppLifecycle::Suspended);
  world().setNetwork(NetworkType::None);
  advance(60);
  world().setNetwork(NetworkType::Cellular);
  advance(60);
  EXPECT_TRUE(calls.empty()) << "a suspended app runs nothing";
  world().bringToForeground();
  // On waking, only the network current at that moment is delivered, stamped +120 after the two 60
  // s advances.
  loop().runUntilIdle();
  // What the app hears is the network it wakes up to.
  EXPECT_EQ(calls, std::vector<std::string>{"up Cellular +120"});

  // A change undone before the app runs again is not heard at all.
  world().suspend();
  loop().runUntilIdle();
  world().setNetwork(NetworkType::None);
  advance(30);
  world().setNetwork(NetworkType::Cellular);
  // Cellular at waking matches the last network the app heard, so no call is added.
  world().bringToForeground();
  loop().runUntilIdle();
  EXPECT_EQ(calls.size(), 1u);
}

}  // namespace
