/*
 * Tests a notification center keyed by name. Observers registered under a name are called in
 * registration order, synchronously on the posting thread, with the notification's name, user info
 * and sender. addObserver returns a Token that ends the observation when it is reset, removed,
 * moved from or destroyed, and the token may outlive its center. During a post, an observer
 * removed before its turn is skipped, and one added during the post is first called on the next
 * post. Concurrent observe, remove and post calls must keep the counts exact.
 */
#include "Platform/Foundation/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace {

using platform::Dictionary;
using platform::Notification;
using platform::NotificationCenter;

TEST(NotificationCenterTest, PostReachesObserversOfThatNameInOrder) {
  NotificationCenter center;
  std::vector<std::string> calls;
  int sender = 0;
  auto first = center.addObserver("GXLocationManager:PersistEvent", [&](const Notification& n) {
    // value() with a default gives an empty string when the key is missing.
    calls.push_back("first:" + n.userInfo.value("uuid", ""));
    EXPECT_EQ(n.name, "GXLocationManager:PersistEvent");
    EXPECT_EQ(n.sender, &sender);
  });
  auto other = center.addObserver("stopMonitoringSignificantLocationChanges",
                                  [&](const Notification&) { calls.push_back("other"); });
  auto second = center.addObserver("GXLocationManager:PersistEvent",
                                   [&](const Notification&) { calls.push_back("second"); });

  center.post("GXLocationManager:PersistEvent", {{"uuid", "A"}}, &sender);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:A", "second"}));
  // Posting a name that has no observers calls nothing.
  center.post("nobody listens");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(center.observerCount("GXLocationManager:PersistEvent"), 2u);
}

TEST(NotificationCenterTest, TokenEndsTheObservation) {
  NotificationCenter center;
  int calls = 0;
  auto token = center.addObserver("name", [&](const Notification&) { ++calls; });
  EXPECT_TRUE(token.isActive());
  // Moving the token transfers the observation: the moved-from token becomes inactive, but the
  // observer stays registered.
  NotificationCenter::Token moved = std::move(token);
  EXPECT_FALSE(token.isActive());
  center.post("name");
  EXPECT_EQ(calls, 1);
  center.removeObserver(moved);
  EXPECT_FALSE(moved.isActive());
  center.post("name");
  EXPECT_EQ(calls, 1);
  {
    // Destroying the token at the end of the block removes the observer.
    auto scoped = center.addObserver("name", [&](const Notification&) { ++calls; });
  }
  center.post("name");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(center.observerCount("name"), 0u);
  // An empty name or an empty callback gives an inactive token.
  EXPECT_FALSE(center.addObserver("", [](const Notification&) {}).isActive());
  EXPECT_FALSE(center.addObserver("name", nullptr).isActive());
}

TEST(NotificationCenterTest, ObserversMayRemoveThemselvesAndOthersDuringAPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  NotificationCenter::Token self;
  NotificationCenter::Token later;
  std::optional<NotificationCenter::Token> added;
  self = center.addObserver("name", [&](const Notification&) {
    calls.push_back("self");
    // Removes itself, and an observer not yet called, from inside the callback.
    self.reset();
    later.reset();
    added = center.addObserver("name", [&](const Notification&) { calls.push_back("added"); });
  });
  auto keeper = center.addObserver("name", [&](const Notification&) { calls.push_back("keeper"); });
  later = center.addObserver("name", [&](const Notification&) { calls.push_back("later"); });

  center.post("name");
  // "later" was removed before its turn; "added" came after the post began.
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "keeper"}));
  calls.clear();
  center.post("name");
  // The added observer runs after keeper, in registration order.
  EXPECT_EQ(calls, (std::vector<std::string>{"keeper", "added"}));
}

TEST(NotificationCenterTest, PostRunsOnThePostingThread) {
  NotificationCenter center;
  std::thread::id ranOn;
  auto token =
      center.addObserver("name", [&](const Notification&) { ranOn = std::this_thread::get_id(); });
  std::thread::id poster;
  std::thread worker([&] {
    poster = std::this_thread::get_id();
    center.post("name");
  });
  worker.join();
  EXPECT_EQ(ranOn, poster);
}

TEST(NotificationCenterTest, ObserveRemoveAndPostFromManyThreads) {
  NotificationCenter center;
  std::atomic<int> steady{0};
  auto token = center.addObserver("name", [&](const Notification&) { ++steady; });
  std::atomic<bool> stop{false};
  std::vector<std::thread> churners;
  for (int t = 0; t < 3; ++t) {
    churners.emplace_back([&] {
      while (!stop) {
        // Each loop adds a transient observer on the same name and drops it at once, while the
        // posts run.
        auto transient = center.addObserver("name", [](const Notification&) {});
        center.post("other");
      }
    });
  }
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        center.post("name", {{"i", i}});
      }
    });
  }
  for (auto& poster : posters) {
    poster.join();
  }
  stop = true;
  for (auto& churner : churners) {
    churner.join();
  }
  // Three posters send 500 posts each; every post reaches the steady observer exactly once despite
  // the churn.
  EXPECT_EQ(steady.load(), 1500);
  // Every transient observer was removed when its token was destroyed.
  EXPECT_EQ(center.observerCount("name"), 1u);
}

TEST(NotificationCenterTest, TokensMayOutliveTheirCenter) {
  NotificationCenter::Token token;
  {
    NotificationCenter center;
    token = center.addObserver("name", [](const Notification&) {});
  }
  // Destroying the center deactivates the token, and resetting the token afterwards must not touch
  // the destroyed center.
  EXPECT_FALSE(token.isActive());
  token.reset();
}

TEST(NotificationCenterTest, SharedCenterStartsAfresh) {
  NotificationCenter& center = NotificationCenter::shared();
  int calls = 0;
  auto token = center.addObserver("name", [&](const Notification&) { ++calls; });
  // Every lookup answers the one center, from any thread.
  NotificationCenter::shared().post("name");
  std::thread([] { NotificationCenter::shared().post("name"); }).join();
  EXPECT_EQ(calls, 2);
  // Removing all observers deactivates the tokens that are still held.
  NotificationCenter::shared().removeAllObservers();
  EXPECT_FALSE(token.isActive());
  center.post("name");
  EXPECT_EQ(calls, 2);
}

}  // namespace
