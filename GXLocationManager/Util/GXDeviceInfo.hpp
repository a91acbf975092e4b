#pragma once

#include <mutex>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace gx {

// The description of the device sent with diagnostics and server
// registrations. One instance per process (`sharedInstance`), never destroyed;
// every operation is safe from any thread.
class GXDeviceInfo {
 public:
  static GXDeviceInfo& sharedInstance();
  // Test helper: reads the device again, dropping values set since.
  static void resetForTesting();

  GXDeviceInfo(const GXDeviceInfo&) = delete;
  GXDeviceInfo& operator=(const GXDeviceInfo&) = delete;

  // The kernel's machine identifier; on a simulator ("i386", "x86_64") the
  // simulated model followed by the machine in parentheses, or the machine
  // alone when the simulator names no model.
  static std::string getDeviceId();

  std::string model() const;
  void setModel(std::string value);
  std::string manufacturer() const;
  void setManufacturer(std::string value);
  std::string platform() const;
  void setPlatform(std::string value);
  std::string version() const;
  void setVersion(std::string value);

  // {"model", "platform", "manufacturer", "version", "framework"}, the
  // framework "native" unless given.
  platform::Dictionary toDictionary() const;
  platform::Dictionary toDictionary(const std::string& framework) const;

 private:
  GXDeviceInfo();
  void read();

  mutable platform::Mutex mutex_;
  std::string model_ GUARDED_BY(mutex_);
  std::string manufacturer_ GUARDED_BY(mutex_);
  std::string platform_ GUARDED_BY(mutex_);
  std::string version_ GUARDED_BY(mutex_);
};

}  // namespace gx
