/*
 * Tests a process-wide singleton that is made lazily and never destroyed. Concurrent first uses
 * must create exactly one instance. Retiring it for a test clears the slot while the old object
 * stays readable. A global counter, stamped into each Counted, shows how many instances were made.
 */
#include "Platform/Foundation/LeakedSingleton.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

std::atomic<int> gCreated{0};

struct Counted {
  Counted() : serial(++gCreated) {}
  const int serial;
  int value = 0;
};

using Slot = platform::LeakedSingleton<Counted>;

TEST(LeakedSingletonTest, ThreadsRacingToTheFirstUseShareOneInstance) {
  // Clears any instance left by another test, so that the race below really is the first use.
  Slot::retireForTesting();
  int before = gCreated.load();
  constexpr int kThreads = 8;
  std::vector<Counted*> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // All threads spin until they are released together, so their first calls overlap.
      while (!go.load()) {
        std::this_thread::yield();
      }
      seen[i] = &Slot::instance();
    });
  }
  go.store(true);
  for (auto& thread : threads) {
    thread.join();
  }
  // Exactly one constructor ran, even with eight threads racing.
  EXPECT_EQ(gCreated.load(), before + 1);
  EXPECT_EQ(std::set<Counted*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(Slot::current(), seen[0]);
}

TEST(LeakedSingletonTest, ARetiredInstanceStaysAliveAndTheNextUseMakesANewOne) {
  Counted& first = Slot::instance();
  first.value = 7;
  EXPECT_EQ(Slot::retireForTesting(), &first);
  EXPECT_EQ(Slot::current(), nullptr);
  EXPECT_EQ(Slot::retireForTesting(), nullptr);

  // A supplied factory builds the replacement, which lets a test preset its state.
  Counted& second = Slot::instance([] {
    auto made = std::make_unique<Counted>();
    made->value = 11;
    return made;
  });
  EXPECT_NE(&second, &first);
  EXPECT_EQ(second.value, 11);
  // The reference to the retired one still reads what it held.
  EXPECT_EQ(first.value, 7);
  // A factory runs only when there is no current instance.
  EXPECT_EQ(&Slot::instance([]() -> std::unique_ptr<Counted> { return nullptr; }), &second);
}

}  // namespace
