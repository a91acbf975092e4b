#pragma once

#include <atomic>

namespace gx {

// Facts about the process environment. `isTesting` is true under the unit-test
// host ("XPC_SERVICE_NAME" ending in "xctest"); location-manager set-ups then
// leave automatic pausing at the platform's default. Safe from any thread.
class GXEnv {
 public:
  static GXEnv& sharedInstance();
  GXEnv(const GXEnv&) = delete;
  GXEnv& operator=(const GXEnv&) = delete;

  bool isTesting() const { return isTesting_.load(); }
  void setIsTesting(bool value) { isTesting_.store(value); }

  // Reads the environment again, as a fresh process would.
  void reload();

 private:
  GXEnv();

  std::atomic<bool> isTesting_{false};
};

}  // namespace gx
