#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// The platform's secure credential storage: secrets (access and refresh
// tokens) by key. A file-backed keychain keeps them in its own file
// ("keychain.cbor" in the keychain folder for the shared one), 0600 in a 0700
// folder, never in the user-defaults file; every change is written through at
// once by atomic rename. Values are never logged. Every operation is safe from
// any thread; nothing calls back.
class Keychain {
 public:
  using Bytes = std::vector<uint8_t>;

  // The app's keychain; created on first use in the keychain folder of
  // Paths::shared(), never destroyed.
  static Keychain& shared();
  // Test helper playing a new launch: points the shared keychain at `file` (or
  // at memory only when empty) and loads what that file holds. Called before
  // the first `shared()`, it creates the keychain there and never touches the
  // real keychain folder. References to `shared()` stay valid.
  static void resetSharedForTesting(std::optional<std::filesystem::path> file);

  // A keychain in memory only (tests).
  Keychain();
  // A keychain over `file`; loads it when it exists. A damaged file is moved
  // aside as "<name>.unreadable" and the keychain starts empty; a file that
  // is there but cannot be read (see `PrivateFile::loadDocument`) is never
  // written over: the keychain starts empty, and each change first reads the
  // file again and applies to what it holds; while it still cannot be read,
  // the change answers false.
  explicit Keychain(std::filesystem::path file);
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  std::optional<std::filesystem::path> file() const;
  // False while the file is there but could not be read at its last read:
  // what it holds is unknown until a change reads it again.
  bool readable() const;

  // Empty when there is no entry. A value set as bytes reads back as the same
  // bytes in a string.
  std::optional<std::string> get(const std::string& key) const;
  std::optional<Bytes> getData(const std::string& key) const;
  bool has(const std::string& key) const;

  // Store or replace; answer false (and change nothing) when the file could not
  // be written or the key is empty.
  bool set(const std::string& key, const std::string& value);
  bool setData(const std::string& key, const Bytes& value);
  // Answers true also when there was no entry; false when the file could not be
  // written.
  bool remove(const std::string& key);

  // Drops every entry (tests, a reset of the app's data).
  bool removeAll();

 private:
  bool store(const std::string& key, std::optional<Bytes> value) EXCLUDES(mutex_);
  bool writeLocked(const std::map<std::string, Bytes>& values) REQUIRES(mutex_);
  void load() EXCLUDES(mutex_);
  void loadLocked() REQUIRES(mutex_);
  // Reads the file again when the last read failed; answers whether it is
  // readable now.
  bool readableLocked() REQUIRES(mutex_);
  void reopen(std::optional<std::filesystem::path> file) EXCLUDES(mutex_);

  mutable platform::Mutex mutex_;
  std::map<std::string, Bytes> values_ GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> file_ GUARDED_BY(mutex_);
  // The file is there but could not be read at the last read: never written over.
  bool fileUnreadable_ GUARDED_BY(mutex_) = false;
};

}  // namespace platform
