#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/ReactNative/RCTModuleClass.hpp"

namespace rn {

// The process-wide list of native module classes. A module class adds itself
// when its file is loaded, before any runtime or instance exists; every script
// runtime created later instantiates each registered class once.
// Created once and never destroyed. Safe from any thread.
class RCTModuleRegistry {
 public:
  static RCTModuleRegistry& shared();
  RCTModuleRegistry(const RCTModuleRegistry&) = delete;
  RCTModuleRegistry& operator=(const RCTModuleRegistry&) = delete;

  // Adds `cls`. Answers false, with a console line, when a class of the same
  // script name is already registered or `cls` cannot create instances.
  bool add(RCTModuleClass cls);
  // Registered classes in registration order.
  std::vector<RCTModuleClass> classes() const;

  // Test only: removes the class of that script name.
  void removeForTesting(const std::string& name);

 private:
  RCTModuleRegistry() = default;

  mutable platform::Mutex mutex_;
  std::vector<RCTModuleClass> classes_ GUARDED_BY(mutex_);
};

// Registers `Module` under `className` (or its own `moduleName()`), for use as
//   static const bool registered = rn::RCTRegisterModule<MyModule>("MyModule");
// in the module's source file.
template <class Module>
bool RCTRegisterModule(const std::string& className) {
  return RCTModuleRegistry::shared().add(RCTModuleClass::of<Module>(className));
}

}  // namespace rn
