#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/ConditionVariable.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// The app's key-value settings store. Values live in memory; a file-backed
// store writes them behind to ONE file ("defaults.cbor" in the preferences
// folder for the standard store), always whole and by atomic rename, so a crash
// leaves either the previous or the new content, never a mix. The file is 0600
// in a 0700 folder. A second store over the same file is "the next launch": it
// reads what the first one wrote.
//
// When data reaches disk: a change marks the store dirty and wakes its writer
// thread, which waits `kWriteBehindDelay` of real time to gather further
// changes and then writes everything once. `synchronize` writes at once;
// destruction writes what is pending; the standard store also writes at
// process exit. So a change costs one map update, never file work.
//
// Getters mirror the platform's: a missing key (or a value of another kind)
// answers false, 0, 0.0 or an empty optional. Numbers convert between kinds
// (a stored int64 reads as a double and back, truncated toward zero; int32
// reads saturate). Every operation is safe from any thread; nothing calls back.
// Secrets never belong here: they go to the Keychain.
class UserDefaults {
 public:
  using Bytes = std::vector<uint8_t>;

  // How long a change waits for further changes before the writer saves.
  static constexpr double kWriteBehindDelay = 0.5;

  // The app's standard store; created on first use over the preferences folder
  // of Paths::shared(), never destroyed.
  static UserDefaults& standard();
  // Test helper playing a new launch: writes what the standard store holds to
  // its current file, then points it at `file` (or at memory only when empty)
  // and loads what that file holds. Called before the first `standard()`, it
  // creates the store there and never touches the real preferences folder.
  // References to `standard()` stay valid.
  static void resetStandardForTesting(std::optional<std::filesystem::path> file);
  // Test helper playing a launch after the process was killed: what the
  // standard store holds but has not written is lost, then it points at
  // `file` and loads what that file holds. Deterministic only while the
  // write-behind is held.
  static void killStandardForTesting(std::optional<std::filesystem::path> file);
  // Test helper: while held, the standard store's write-behind writes
  // nothing, so only `synchronize` (or a clean relaunch) reaches the file.
  static void holdWriteBehindForTesting(bool held);

  // A store in memory only (tests).
  UserDefaults();
  // A store over `file`; loads it when it exists. A file that holds no
  // store is moved aside as "<name>.unreadable" and the store starts empty.
  // A file that is there but cannot be read (see `PrivateFile::loadDocument`)
  // is never written over by this store: it starts empty, keeps its changes
  // in memory and `synchronize` answers false; the next launch reads the
  // file again. The folder is created (0700) at the first write.
  explicit UserDefaults(std::filesystem::path file);
  // Writes pending changes, then stops the writer.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The backing file; empty for a store in memory.
  std::optional<std::filesystem::path> file() const;

  void setBool(const std::string& key, bool value);
  void setInt32(const std::string& key, int32_t value);
  void setInt64(const std::string& key, int64_t value);
  void setDouble(const std::string& key, double value);
  void setString(const std::string& key, const std::string& value);
  void setData(const std::string& key, const Bytes& value);
  // Any value: a dictionary, an array, a number, a string. A null value removes
  // the key.
  void setObject(const std::string& key, const Dictionary& value);
  void removeObjectForKey(const std::string& key) EXCLUDES(mutex_);

  bool hasKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  int32_t int32ForKey(const std::string& key) const;
  int64_t int64ForKey(const std::string& key) const EXCLUDES(mutex_);
  double doubleForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<Bytes> dataForKey(const std::string& key) const;
  // Only a stored dictionary (JSON object).
  std::optional<Dictionary> dictionaryForKey(const std::string& key) const;
  // Whatever is stored, as a value (bytes come back as a binary value).
  std::optional<Dictionary> objectForKey(const std::string& key) const;
  // Every key, in no particular order.
  std::vector<std::string> allKeys() const;

  // Writes pending changes now. Answers false when the file could not be
  // written (the values stay in memory and dirty, so a later write retries).
  // Answers true at once for a store in memory or with nothing pending.
  bool synchronize();

 private:
  static void reopenStandard(std::optional<std::filesystem::path> file, bool writePending);
  void load() EXCLUDES(mutex_);
  void markDirtyLocked() REQUIRES(mutex_);
  bool writeNow() EXCLUDES(writeMutex_, mutex_);
  void writerLoop() EXCLUDES(mutex_);
  void stopWriter() EXCLUDES(mutex_);
  // `writePending` NO drops what was not written yet, as a killed process does.
  void reopen(std::optional<std::filesystem::path> file, bool writePending)
      EXCLUDES(writeMutex_, mutex_);

  mutable platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  std::map<std::string, Dictionary> values_ GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> file_ GUARDED_BY(mutex_);
  // The file is there but could not be read at load: never written over.
  bool fileUnreadable_ GUARDED_BY(mutex_) = false;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  uint64_t writtenGeneration_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool writeBehindHeld_ GUARDED_BY(mutex_) = false;
  // Serialises file writes between the writer thread and `synchronize`;
  // taken before `mutex_`.
  platform::Mutex writeMutex_ ACQUIRED_BEFORE(mutex_);
  std::thread writer_ GUARDED_BY(mutex_);
};

}  // namespace platform
