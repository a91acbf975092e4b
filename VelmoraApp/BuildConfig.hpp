#pragma once

#include <optional>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"

namespace velmora {

// The app's build-time configuration: one immutable dictionary of string
// settings, set by the build (CMake cache variables VELMORA_<KEY>) and read by
// the script as the configuration package's constant "config". No native code
// reads a key. Safe from any thread.
class BuildConfig {
 public:
  BuildConfig() = delete;

  // The ten settings in their fixed order; the same object on every call. A
  // setting the build left unset is an empty string, never missing.
  static const platform::Dictionary& env();
  // The value for `key`, or none when the key is not one of the ten.
  static std::optional<std::string> envFor(const std::string& key);
};

}  // namespace velmora
