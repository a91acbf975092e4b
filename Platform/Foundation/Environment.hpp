#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// The process environment, with overrides a test can set or remove.
// Safe from any thread.
class Environment {
 public:
  static Environment& shared();

  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // The variable's value: an override when one is set, else getenv.
  std::optional<std::string> get(const std::string& name) const;

  // Test controls: `set` overrides, `unset` hides the real variable, `clear`
  // drops every override.
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  void clear();

 private:
  Environment() = default;

  mutable platform::Mutex mutex_;
  std::map<std::string, std::optional<std::string>> overrides_ GUARDED_BY(mutex_);
};

}  // namespace platform
