#include "Platform/Foundation/Environment.hpp"

#include <cstdlib>

namespace platform {

Environment& Environment::shared() {
  static Environment* environment = new Environment();
  return *environment;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  {
    std::lock_guard lock(mutex_);
    auto it = overrides_.find(name);
    if (it != overrides_.end()) {
      return it->second;
    }
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void Environment::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  overrides_[name] = value;
}

void Environment::unset(const std::string& name) {
  std::lock_guard lock(mutex_);
  overrides_[name] = std::nullopt;
}

void Environment::clear() {
  std::lock_guard lock(mutex_);
  overrides_.clear();
}

}  // namespace platform
