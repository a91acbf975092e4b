#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/UniqueFd.hpp"

namespace velmora {

// One run's hold on a folder of its own, the app's data folder or its output
// folder: an exclusive lock on the file "VelmoraApp.lock" in it, held from
// `take` until destruction (or the process's end, however it ends). Two runs
// over one data folder would share the engine's files and lose fixes to
// each other's locks; two over one output folder would remove each other's
// live files.
class DataFolderLock {
 public:
  // Creates the folder when missing. None, with `error` set, when another
  // process holds the lock (`error` is then `busy`) or the lock file cannot
  // be made.
  static std::unique_ptr<DataFolderLock> take(const std::filesystem::path& folder,
                                              const std::string& busy, std::string& error);
  // Why the lock file could not be made in `folder`, tried before anything
  // runs and without making anything: the folder, or the nearest one it
  // would be made in, is no folder or cannot be written. None when it can.
  static std::optional<std::string> unwritable(const std::filesystem::path& folder);

  static constexpr const char* kFileName = "VelmoraApp.lock";

  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  explicit DataFolderLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  platform::UniqueFd fd_;
};

}  // namespace velmora
