/*
 * Keeps one process-wide, mutex-guarded description of the device, filled from platform facts at
 * construction and again by resetForTesting. Getters and toDictionary each take the lock. Setters
 * override single fields until the next read. getDeviceId is static and takes no lock, so it can
 * be called without the instance.
 */
#include "GXLocationManager/Util/GXDeviceInfo.hpp"

#include "Platform/Foundation/DeviceFacts.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"

namespace gx {

namespace {
constexpr const char* kManufacturer = "Apple";
constexpr const char* kSimulatorModelVariable = "SIMULATOR_MODEL_IDENTIFIER";
}  // namespace

GXDeviceInfo& GXDeviceInfo::sharedInstance() {
  // The instance is created on the first call and never destroyed, so the returned reference stays
  // valid for the whole process.
  return platform::LeakedSingleton<GXDeviceInfo>::instance(
      [] { return std::unique_ptr<GXDeviceInfo>(new GXDeviceInfo()); });
}

void GXDeviceInfo::resetForTesting() {
  // Overwrites every field, so any values set through setters since are lost.
  sharedInstance().read();
}

GXDeviceInfo::GXDeviceInfo() {
  read();
}

void GXDeviceInfo::read() {
  auto& facts = platform::DeviceFacts::shared();
  // Computed before taking the lock so that the lock spans only the assignments.
  std::string model = getDeviceId();
  platform::MutexLock lock(mutex_);
  model_ = std::move(model);
  platform_ = facts.systemName();
  manufacturer_ = kManufacturer;
  version_ = facts.systemVersion();
}

std::string GXDeviceInfo::getDeviceId() {
  std::string machine = platform::DeviceFacts::shared().machine();
  // Example: machine "x86_64" with the variable set to "Model1,1" gives "Model1,1(x86_64)". With
  // the variable unset or empty it gives "x86_64".
  if (machine == "i386" || machine == "x86_64") {
    auto simulated = platform::Environment::shared().get(kSimulatorModelVariable);
    if (simulated && !simulated->empty()) {
      return *simulated + "(" + machine + ")";
    }
  }
  return machine;
}

std::string GXDeviceInfo::model() const {
  platform::MutexLock lock(mutex_);
  return model_;
}
void GXDeviceInfo::setModel(std::string value) {
  platform::MutexLock lock(mutex_);
  model_ = std::move(value);
}
std::string GXDeviceInfo::manufacturer() const {
  platform::MutexLock lock(mutex_);
  return manufacturer_;
}
void GXDeviceInfo::setManufacturer(std::string value) {
  platform::MutexLock lock(mutex_);
  manufacturer_ = std::move(value);
}
std::string GXDeviceInfo::platform() const {
  platform::MutexLock lock(mutex_);
  return platform_;
}
void GXDeviceInfo::setPlatform(std::string value) {
  platform::MutexLock lock(mutex_);
  platform_ = std::move(value);
}
std::string GXDeviceInfo::version() const {
  platform::MutexLock lock(mutex_);
  return version_;
}
void GXDeviceInfo::setVersion(std::string value) {
  platform::MutexLock lock(mutex_);
  version_ = std::move(value);
}

platform::Dictionary GXDeviceInfo::toDictionary() const {
  return toDictionary("native");
}

platform::Dictionary GXDeviceInfo::toDictionary(const std::string& framework) const {
  // One lock covers every field, so the dictionary never mixes values from before and after a
  // concurrent setter or read.
  platform::MutexLock lock(mutex_);
  platform::Dictionary d = platform::Dictionary::object();
  d["model"] = model_;
  d["platform"] = platform_;
  d["manufacturer"] = kManufacturer;
  d["version"] = version_;
  d["framework"] = framework;
  return d;
}

}  // namespace gx
