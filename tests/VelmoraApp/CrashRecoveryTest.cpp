#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "Platform/Foundation/SourceTree.hpp"
#include "tests/VelmoraApp/AppExecutable.hpp"
#include "tests/VelmoraApp/crash/CrashTrial.hpp"

namespace {

using velmora::testing::CrashTrial;

uint64_t environmentNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return fallback;
  }
  return std::strtoull(text, nullptr, 10);
}

// Kills the app at seeded moments of a drive and relaunches it on the same
// files: nothing it reported stored may be lost, the stores stay whole, and
// only what was in flight at the kill may reach the server twice. The normal
// suite runs 10 trials; `make reliability` runs 100 (TRAILKEEP_CRASH_TRIALS),
// and TRAILKEEP_CRASH_SEED replays a failing trial's seed alone.
TEST(CrashRecoveryTest, KilledDrivesLoseNothingOnRelaunch) {
  const uint64_t trials = environmentNumber("TRAILKEEP_CRASH_TRIALS", 10);
  const uint64_t firstSeed = environmentNumber("TRAILKEEP_CRASH_SEED", 1);
  size_t killed = 0;
  size_t midUpload = 0;
  size_t duplicates = 0;
  size_t failed = 0;
  for (uint64_t seed = firstSeed; seed < firstSeed + trials; ++seed) {
    CrashTrial::Options options;
    options.seed = seed;
    options.executable = velmora::testing::appExecutable();
    options.bundle = std::string(platform::sourceTreeDirectory()) +
                     "/tests/VelmoraApp/crash/crash_drive.jsbundle";
    CrashTrial trial(options);
    CrashTrial::Result result = trial.run();
    killed += result.killed ? 1 : 0;
    midUpload += result.midUpload ? 1 : 0;
    duplicates += result.duplicates;
    failed += result.failures.empty() ? 0 : 1;
    std::cout << "[crash] seed " << seed << ": kill at " << result.killPoint
              << (result.killed ? "" : " (the drive ended first)") << ", " << result.reportedStored
              << " reported stored, " << result.lockedAtKill << " locked at the kill, "
              << result.received << " received, " << result.duplicates << " duplicates"
              << std::endl;
    for (const auto& failure : result.failures) {
      ADD_FAILURE() << "seed " << seed << " (kill at " << result.killPoint << "): " << failure;
    }
  }
  std::cout << "[crash] " << trials << " trials, " << killed << " kills landed, " << midUpload
            << " mid-upload, " << duplicates << " duplicates at the server, " << failed
            << " trials failed" << std::endl;
  RecordProperty("trials", static_cast<int>(trials));
  RecordProperty("kills", static_cast<int>(killed));
  RecordProperty("midUpload", static_cast<int>(midUpload));
  RecordProperty("duplicates", static_cast<int>(duplicates));
  // Most kills must land inside the drive, or the trials test little.
  EXPECT_GE(killed * 2, trials);
}

}  // namespace
