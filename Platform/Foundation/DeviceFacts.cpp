/*
 * Gathers the device's identity at construction from uname and two DMI files under /sys, filling
 * in defaults where either source is missing, and keeps the five strings behind a mutex. The test
 * setters overwrite single fields. resetForTesting reruns the same read, which replaces every
 * field, including those set by tests.
 */
#include "Platform/Foundation/DeviceFacts.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"

#include <sys/utsname.h>

#include <fstream>

namespace platform {

namespace {

// One line of a firmware table entry, trimmed; empty when unreadable or blank.
std::string firmwareEntry(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return {};
  }
  const char* blanks = " \t\r\n";
  // Trims spaces, tabs and line ends from both sides, so "  Box 1\t" becomes "Box 1"; a line of
  // blanks only gives an empty string. Only the first line of the file is read.
  size_t first = line.find_first_not_of(blanks);
  if (first == std::string::npos) {
    return {};
  }
  size_t last = line.find_last_not_of(blanks);
  return line.substr(first, last - first + 1);
}

}  // namespace

DeviceFacts& DeviceFacts::shared() {
  return platform::LeakedSingleton<DeviceFacts>::instance(
      [] { return std::unique_ptr<DeviceFacts>(new DeviceFacts()); });
}

DeviceFacts::DeviceFacts() {
  readFromDevice();
}

void DeviceFacts::readFromDevice() {
  struct utsname names {};
  std::string sysname = "Linux";
  std::string release;
  std::string machine = "unknown";
  // If uname fails, the name stays "Linux", the release stays empty and the machine stays
  // "unknown".
  if (uname(&names) == 0) {
    sysname = names.sysname;
    release = names.release;
    machine = names.machine;
  }
  std::string product = firmwareEntry("/sys/class/dmi/id/product_name");
  std::string vendor = firmwareEntry("/sys/class/dmi/id/sys_vendor");
  // Both files are read before the lock is taken, so no file I/O happens while it is held.
  platform::MutexLock lock(mutex_);
  systemName_ = sysname;
  systemVersion_ = release;
  machine_ = machine;
  // An empty product or vendor entry counts as missing, so the model falls back to the machine
  // identifier and the maker to "Unknown".
  model_ = product.empty() ? machine : product;
  manufacturer_ = vendor.empty() ? "Unknown" : vendor;
}

std::string DeviceFacts::model() const {
  platform::MutexLock lock(mutex_);
  return model_;
}

std::string DeviceFacts::systemName() const {
  platform::MutexLock lock(mutex_);
  return systemName_;
}

std::string DeviceFacts::systemVersion() const {
  platform::MutexLock lock(mutex_);
  return systemVersion_;
}

std::string DeviceFacts::machine() const {
  platform::MutexLock lock(mutex_);
  return machine_;
}

std::string DeviceFacts::manufacturer() const {
  platform::MutexLock lock(mutex_);
  return manufacturer_;
}

void DeviceFacts::setModel(const std::string& value) {
  platform::MutexLock lock(mutex_);
  model_ = value;
}

void DeviceFacts::setSystemName(const std::string& value) {
  platform::MutexLock lock(mutex_);
  systemName_ = value;
}

void DeviceFacts::setSystemVersion(const std::string& value) {
  platform::MutexLock lock(mutex_);
  systemVersion_ = value;
}

void DeviceFacts::setMachine(const std::string& value) {
  platform::MutexLock lock(mutex_);
  machine_ = value;
}

void DeviceFacts::setManufacturer(const std::string& value) {
  platform::MutexLock lock(mutex_);
  manufacturer_ = value;
}

void DeviceFacts::resetForTesting() {
  readFromDevice();
}

}  // namespace platform
