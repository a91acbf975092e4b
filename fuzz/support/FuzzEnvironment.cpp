/*
 * Sets up the one process every fuzz target runs in. The constructor runs once and fixes the
 * clock, main loop, folders, proxy variables, stores and log; `resetConfiguration` and `settle`
 * are then called for each input. The constructor ends with `resetConfiguration`, so the first
 * input starts from the same state as every later one.
 */
#include "fuzz/support/FuzzEnvironment.hpp"

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "tests/support/LocalHttpServer.hpp"

namespace fuzzsupport {

namespace {
// 2026-12-16 08:00:00 UTC, as in the tests.
constexpr double kEpoch = 1797408000.0;
}  // namespace

FuzzEnvironment& FuzzEnvironment::shared() {
  // A function-local static, so it is built once, on the first call.
  static FuzzEnvironment* environment = new FuzzEnvironment();
  return *environment;
}

FuzzEnvironment::FuzzEnvironment() {
  // Virtual time starting at `kEpoch` makes time-dependent output the same from run to run.
  platform::Clock::shared().useVirtualTime(kEpoch);
  platform::MainLoop::shared().startAfresh();
  platform::Paths::shared().useRoot(dir_.path() / "root");
  auto& environment = platform::Environment::shared();
  // Every proxy variable, in both casings, points at a loopback port nobody listens on, so a
  // request to any other host fails at once instead of going out.
  const std::string proxy =
      "http://127.0.0.1:" + std::to_string(testsupport::LocalHttpServer::closedPort());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    environment.set(name, proxy);
  }
  // Cleared so that no host is exempted from the proxy above.
  environment.unset("no_proxy");
  environment.unset("NO_PROXY");
  platform::UserDefaults::resetStandardForTesting(std::nullopt);
  platform::Keychain::resetSharedForTesting(std::nullopt);
  gx::GXLog& log = gx::GXLog::sharedInstance();
  log.setSystemLogEnabled(false);
  log.setLogLevel(5);
  resetConfiguration();
}

void FuzzEnvironment::resetConfiguration() {
  platform::UserDefaults::resetStandardForTesting(std::nullopt);
  platform::Keychain::resetSharedForTesting(std::nullopt);
  gx::GXConfig::resetForTesting();
  // Set after the configuration reset, so the level does not depend on what that reset leaves
  // behind.
  gx::GXLog::sharedInstance().setLogLevel(5);
}

void FuzzEnvironment::settle() {
  auto& loop = platform::MainLoop::shared();
  // The main loop is drained, then the background queue, then the main loop again, because
  // background work may post more work back to main.
  loop.runUntilIdle();
  gx::GXQueue::sharedInstance().waitBackgroundIdle();
  loop.runUntilIdle();
}

}  // namespace fuzzsupport
