#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace rn {

// The app's main bundle: the folder that holds the executable and the
// resources shipped beside it (the script bundle "main.jsbundle"). Tests may
// point it at a folder of their own. Safe from any thread.
class MainBundle {
 public:
  static MainBundle& shared();
  MainBundle(const MainBundle&) = delete;
  MainBundle& operator=(const MainBundle&) = delete;

  // The executable's folder, or the test's folder; none when neither is known.
  std::optional<std::filesystem::path> bundlePath() const;
  // The regular file "<name>.<type>" in the bundle, or none when it is missing.
  std::optional<std::filesystem::path> pathForResource(const std::string& name,
                                                       const std::string& type) const;
  // The same as a "file://" URL.
  std::optional<std::string> urlForResource(const std::string& name, const std::string& type) const;

  // The app was packaged with `file` as the resource `name`.`type` (a host
  // that takes its script from the command line); none removes that again.
  void setResourceFile(const std::string& name, const std::string& type,
                       std::optional<std::filesystem::path> file);

  // Test only: the bundle folder to use; none goes back to the executable's.
  void setBundlePathForTesting(std::optional<std::filesystem::path> path);

 private:
  MainBundle() = default;

  mutable platform::Mutex mutex_;
  std::optional<std::filesystem::path> override_ GUARDED_BY(mutex_);
  std::map<std::string, std::filesystem::path> files_ GUARDED_BY(mutex_);
};

}  // namespace rn
