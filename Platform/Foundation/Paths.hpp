#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// The app's folders on this device, all under one root:
//   <root>/Library/Application Support, <root>/Library/Caches,
//   <root>/Library/Preferences, <root>/Keychain, <root>/Documents, <root>/tmp.
// System mode takes the root from $TRAILKEEP_HOME, else $XDG_DATA_HOME/trailkeep,
// else ~/.local/share/trailkeep (read through Environment). Tests choose a root
// of their own and may make application support absent, as some devices do.
//
// Each getter creates the folder when missing (0700, as is the root), so the
// answer is a folder that exists and is ours. The temporary folder is our own
// private one under the root, never the shared /tmp. Every operation is safe
// from any thread.
class Paths {
 public:
  // File protection classes of the platform. This device has none: setting
  // one is a no-op that succeeds.
  enum class FileProtection { None, Complete, CompleteUnlessOpen, UntilFirstUserAuthentication };

  static Paths& shared();

  Paths(const Paths&) = delete;
  Paths& operator=(const Paths&) = delete;

  std::filesystem::path root() const EXCLUDES(mutex_);

  // Empty when the device offers no application support folder (test switch)
  // or it cannot be created.
  std::optional<std::filesystem::path> applicationSupportDirectory() const;
  std::filesystem::path cachesDirectory() const;
  std::filesystem::path documentsDirectory() const;
  std::filesystem::path temporaryDirectory() const;
  // Where the user defaults and the keychain keep their files.
  std::filesystem::path preferencesDirectory() const;
  std::filesystem::path keychainDirectory() const;

  // Answers true: there is nothing to protect with on this device.
  bool setFileProtection(const std::filesystem::path& path, FileProtection protection) const;

  // Test controls. `useRoot` puts every folder under `root`; `useSystemRoot`
  // goes back to the environment's choice (read again) and makes application
  // support available again.
  void useRoot(const std::filesystem::path& root);
  void useSystemRoot();
  void setApplicationSupportAvailable(bool available);

 private:
  Paths();
  std::filesystem::path folder(const std::filesystem::path& relative) const;
  static std::filesystem::path systemRoot();

  mutable platform::Mutex mutex_;
  std::filesystem::path root_ GUARDED_BY(mutex_);
  bool applicationSupportAvailable_ GUARDED_BY(mutex_) = true;
};

}  // namespace platform
