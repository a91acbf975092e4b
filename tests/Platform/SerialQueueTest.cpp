#include "Platform/Foundation/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace {

TEST(SerialQueueDeathTest, DestroyedByItsOwnWorkAbortsWithItsLabel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = std::make_shared<platform::SerialQueue>("test.self-owned");
        std::promise<void> dropped;
        std::promise<void> survived;
        // The item holds the queue's last reference once this thread has let
        // go of its own, so the queue is destroyed on its own thread.
        queue->async([held = queue, dropped = dropped.get_future().share(), &survived]() mutable {
          dropped.wait();
          held.reset();
          survived.set_value();
        });
        queue.reset();
        dropped.set_value();
        survived.get_future().wait();
      },
      "SerialQueue \"test.self-owned\" destroyed by its own work");
}

}  // namespace
