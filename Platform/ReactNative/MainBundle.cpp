/*
 * Locates the app's bundle folder and the resource files in it. A test override of the folder and
 * a map of explicitly given resource files, both under one mutex, are checked before the
 * filesystem. Otherwise the folder is the one holding the running executable, read through the
 * /proc/self/exe link. URL lookups resolve a path first and turn it into a file URL.
 */
#include "Platform/ReactNative/MainBundle.hpp"

#include <system_error>

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/ReactNative/FileURL.hpp"

namespace rn {

MainBundle& MainBundle::shared() {
  return platform::LeakedSingleton<MainBundle>::instance(
      [] { return std::unique_ptr<MainBundle>(new MainBundle()); });
}

std::optional<std::filesystem::path> MainBundle::bundlePath() const {
  {
    platform::MutexLock lock(mutex_);
    if (override_) {
      return override_;
    }
  }
  // A failed link read, for example where /proc is absent, is reported as no folder and never
  // thrown.
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  return executable.parent_path();
}

std::optional<std::filesystem::path> MainBundle::pathForResource(const std::string& name,
                                                                 const std::string& type) const {
  {
    // Explicitly given files win over the folder and skip the name checks below; the inner scope
    // releases the lock before bundlePath, which takes the same mutex.
    platform::MutexLock lock(mutex_);
    auto given = files_.find(name + "." + type);
    if (given != files_.end()) {
      std::error_code error;
      // An explicit file that is missing or not a regular file yields none, with no fallback to
      // the folder.
      if (!std::filesystem::is_regular_file(given->second, error)) {
        return std::nullopt;
      }
      return std::filesystem::absolute(given->second, error);
    }
  }
  auto folder = bundlePath();
  // An empty name, or a name or type containing a slash, yields none.
  if (!folder || name.empty() || name.find('/') != std::string::npos ||
      type.find('/') != std::string::npos) {
    return std::nullopt;
  }
  // For example, name "main" and type "jsbundle" give <folder>/main.jsbundle, while an empty type
  // gives <folder>/main.
  auto path = *folder / (type.empty() ? name : name + "." + type);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> MainBundle::urlForResource(const std::string& name,
                                                      const std::string& type) const {
  auto path = pathForResource(name, type);
  if (!path) {
    return std::nullopt;
  }
  return FileURL::fromPath(*path);
}

void MainBundle::setResourceFile(const std::string& name, const std::string& type,
                                 std::optional<std::filesystem::path> file) {
  platform::MutexLock lock(mutex_);
  if (file) {
    // Uses the same key form as pathForResource; a later call for the same name and type replaces
    // the earlier file.
    files_[name + "." + type] = std::move(*file);
  } else {
    files_.erase(name + "." + type);
  }
}

void MainBundle::setBundlePathForTesting(std::optional<std::filesystem::path> path) {
  platform::MutexLock lock(mutex_);
  override_ = std::move(path);
}

}  // namespace rn
