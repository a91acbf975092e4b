/*
 * Keeps module classes in a vector under one mutex. `add` refuses a class with no name, no factory
 * or a name already taken, so each script name appears at most once; readers get a copy of the
 * list.
 */
#include "Platform/ReactNative/RCTModuleRegistry.hpp"

#include <algorithm>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"

namespace rn {

RCTModuleRegistry& RCTModuleRegistry::shared() {
  return platform::LeakedSingleton<RCTModuleRegistry>::instance(
      [] { return std::unique_ptr<RCTModuleRegistry>(new RCTModuleRegistry()); });
}

bool RCTModuleRegistry::add(RCTModuleClass cls) {
  // Checked before taking the lock, since it needs only `cls`.
  if (cls.name.empty() || !cls.create) {
    platform::Console::shared().print("Native module registration refused: no name or factory");
    return false;
  }
  platform::MutexLock lock(mutex_);
  // A linear scan by script name; the first match refuses the new class and leaves the registered
  // one in place.
  for (const auto& existing : classes_) {
    if (existing.name == cls.name) {
      platform::Console::shared().print("Native module registration refused: " + cls.name +
                                        " is already registered");
      return false;
    }
  }
  classes_.push_back(std::move(cls));
  return true;
}

std::vector<RCTModuleClass> RCTModuleRegistry::classes() const {
  platform::MutexLock lock(mutex_);
  // A copy, so callers can iterate and create instances without holding the lock.
  return classes_;
}

void RCTModuleRegistry::removeForTesting(const std::string& name) {
  platform::MutexLock lock(mutex_);
  // Removes every class of that name, which `add` keeps to at most one.
  std::erase_if(classes_, [&](const RCTModuleClass& cls) { return cls.name == name; });
}

}  // namespace rn
