#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "GXLocationManager/GXConfig.hpp"
#include "tests/GXLocationManager/ConfigTestFixture.hpp"

namespace gx {
namespace {

class ConfigThreadsTest : public testing::ConfigTest {};

// The first `sharedInstance` loads the store on whichever thread asks first;
// every thread asking at the same moment gets that one store and reads the
// first-boot flag the load set, whether it came from defaults or the archive.
TEST_F(ConfigThreadsTest, ThreadsRacingToFirstUseShareOneStoreAndItsFirstBootFlag) {
  struct Case {
    const char* name;
    bool archiveWritten;
    bool firstBoot;
  };
  for (const Case& c : {Case{"first launch", false, true}, Case{"relaunch", true, false}}) {
    SCOPED_TRACE(c.name);
    if (c.archiveWritten) {
      config().persist();
      relaunch();
    }
    constexpr size_t kThreads = 8;
    std::array<GXConfig*, kThreads> seen{};
    std::array<bool, kThreads> firstBoot{};
    std::array<bool, kThreads> firstBootInDictionary{};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) {
          std::this_thread::yield();
        }
        GXConfig& shared = GXConfig::sharedInstance();
        seen[i] = &shared;
        firstBoot[i] = shared.isFirstBoot();
        firstBootInDictionary[i] = shared.toDictionary()["isFirstBoot"].get<bool>();
      });
    }
    go = true;
    for (std::thread& thread : threads) {
      thread.join();
    }
    for (size_t i = 0; i < kThreads; ++i) {
      EXPECT_EQ(seen[i], &config()) << "thread " << i;
      EXPECT_EQ(firstBoot[i], c.firstBoot) << "thread " << i;
      EXPECT_EQ(firstBootInDictionary[i], c.firstBoot) << "thread " << i;
    }
  }
}

}  // namespace
}  // namespace gx
