#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VirtualTimeTest.hpp"

namespace gx::testing {

// A configuration over private user-defaults and keychain files on the
// virtual clock, with the log captured. `relaunch` plays the next process
// over the same files.
class ConfigTest : public testsupport::VirtualTimeTest {
 protected:
  // The device booted a day before the virtual epoch.
  static constexpr double kBootTime = testsupport::kVirtualEpoch - 86400;

  void SetUp() override {
    VirtualTimeTest::SetUp();
    platform::Clock::shared().setBootTime(kBootTime);
    GXLog::sharedInstance().setSystemLogEnabled(false);
    GXLog::sharedInstance().setLogLevel(5);
    log_.start();
    platform::UserDefaults::resetStandardForTesting(dir_ / "defaults.cbor");
    platform::Keychain::resetSharedForTesting(dir_ / "keychain.cbor");
    GXConfig::resetForTesting();
  }

  void TearDown() override {
    log_.stop();
    GXLog::sharedInstance().setLogLevel(0);
    GXConfig::resetForTesting();
    platform::UserDefaults::resetStandardForTesting(std::nullopt);
    platform::Keychain::resetSharedForTesting(std::nullopt);
    platform::Clock::shared().clearBootTimeOverride();
    VirtualTimeTest::TearDown();
  }

  GXConfig& config() { return GXConfig::sharedInstance(); }

  void relaunch() {
    platform::UserDefaults::resetStandardForTesting(dir_ / "defaults.cbor");
    platform::Keychain::resetSharedForTesting(dir_ / "keychain.cbor");
    GXConfig::resetForTesting();
  }

  // Lines logged at `flag` whose message contains `text`.
  size_t countLines(LogFlag flag, const std::string& text) const {
    return log_.countLines(flag, text);
  }
  // Archive writes so far (each writes one empty debug line).
  size_t persistCount() const {
    return log_.count([](const LogMessage& line) {
      return line.flag == LogFlag::Debug && line.message.empty() && line.function == "persistNow";
    });
  }
  void clearLines() { log_.clear(); }

  std::string fileText(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir dir_;

 private:
  testsupport::LogCapture log_;
};

}  // namespace gx::testing
