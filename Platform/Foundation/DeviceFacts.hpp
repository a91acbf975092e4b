#pragma once

#include <mutex>
#include <string>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// What the device says about itself: the model, the operating system's name
// and version, the kernel's machine identifier (uname's machine field) and the
// maker. Read once from the kernel (uname) and the firmware tables when
// present; tests set any of them. Safe from any thread.
class DeviceFacts {
 public:
  static DeviceFacts& shared();

  DeviceFacts(const DeviceFacts&) = delete;
  DeviceFacts& operator=(const DeviceFacts&) = delete;

  // The product name from the firmware tables, else the machine identifier.
  std::string model() const;
  // uname's sysname, e.g. "Linux".
  std::string systemName() const;
  // uname's release.
  std::string systemVersion() const;
  // uname's machine, e.g. "x86_64".
  std::string machine() const;
  // The system vendor from the firmware tables, else "Unknown".
  std::string manufacturer() const;

  // Test controls; `resetForTesting` goes back to what the device reports.
  void setModel(const std::string& value);
  void setSystemName(const std::string& value);
  void setSystemVersion(const std::string& value);
  void setMachine(const std::string& value);
  void setManufacturer(const std::string& value);
  void resetForTesting();

 private:
  DeviceFacts();
  void readFromDevice();

  mutable platform::Mutex mutex_;
  std::string model_ GUARDED_BY(mutex_);
  std::string systemName_ GUARDED_BY(mutex_);
  std::string systemVersion_ GUARDED_BY(mutex_);
  std::string machine_ GUARDED_BY(mutex_);
  std::string manufacturer_ GUARDED_BY(mutex_);
};

}  // namespace platform
