#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/TempDir.hpp"

namespace fuzzsupport {

// The process a fuzz target runs in: the virtual clock, a main loop bound to
// the fuzzing thread, the app's folders in a private temporary folder, user
// defaults and keychain in memory, the engine log formatted at every level
// but written nowhere, and no way off this machine (every host but the
// loopback goes to a proxy port nobody listens on). Created once, on the
// first `shared`, and never destroyed.
class FuzzEnvironment {
 public:
  static FuzzEnvironment& shared();

  FuzzEnvironment(const FuzzEnvironment&) = delete;
  FuzzEnvironment& operator=(const FuzzEnvironment&) = delete;

  // A fresh configuration for the next input, so that one input's settings
  // never change how another runs.
  void resetConfiguration();
  // Runs what the input posted to main and to the engine's background queue.
  void settle();

  // The input as text.
  static std::string text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
  }

 private:
  FuzzEnvironment();

  testsupport::TempDir dir_;
};

}  // namespace fuzzsupport
