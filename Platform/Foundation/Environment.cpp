/*
 * Looks a variable up in a map of test overrides before the real environment; an override that
 * holds no value hides the variable.
 */
#include "Platform/Foundation/Environment.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"

#include <cstdlib>

namespace platform {

Environment& Environment::shared() {
  return platform::LeakedSingleton<Environment>::instance(
      [] { return std::unique_ptr<Environment>(new Environment()); });
}

std::optional<std::string> Environment::get(const std::string& name) const {
  {
    platform::MutexLock lock(mutex_);
    auto it = overrides_.find(name);
    if (it != overrides_.end()) {
      return it->second;
    }
  }
  // The real environment is read after the lock is released.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void Environment::set(const std::string& name, const std::string& value) {
  platform::MutexLock lock(mutex_);
  overrides_[name] = value;
}

void Environment::unset(const std::string& name) {
  platform::MutexLock lock(mutex_);
  // Stores an empty override instead of erasing the entry, so get answers empty even when the
  // variable is set in the real environment.
  overrides_[name] = std::nullopt;
}

void Environment::clear() {
  platform::MutexLock lock(mutex_);
  overrides_.clear();
}

}  // namespace platform
