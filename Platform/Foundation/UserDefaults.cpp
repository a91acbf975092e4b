/*
 * Keeps key-value settings in a guarded map that is loaded from a CBOR file and written back
 * behind the caller. Each setter changes the map under `mutex_` and bumps `generation_`. The first
 * change starts a writer thread that waits out `kWriteBehindDelay`, then `writeNow` snapshots the
 * map, replaces the file atomically and records the snapshot's generation in `writtenGeneration_`.
 * `writeMutex_` is always taken before `mutex_` and allows one write at a time. A file that exists
 * but cannot be read blocks every write until the store is reopened.
 */
#include "Platform/Foundation/UserDefaults.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/PrivateFile.hpp"
#include "Platform/Foundation/UniqueLock.hpp"

namespace platform {

namespace {

// CBOR keeps every kind we store apart (integers, doubles, booleans, bytes),
// which JSON text would not.
PrivateFile::Bytes encode(const std::map<std::string, Dictionary>& values) {
  // The map is copied into one object, so the file holds the single top-level CBOR object that
  // `loadDocument` expects.
  Dictionary document = Dictionary::object();
  for (const auto& [key, value] : values) {
    document[key] = value;
  }
  return Dictionary::to_cbor(document);
}

// CBOR has no signed/unsigned distinction for non-negative integers; stored
// integers are read back signed, as they were written.
void normaliseIntegers(Dictionary& value) {
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    // Values above INT64_MAX, such as 2^63, stay unsigned because they do not fit.
    if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      value = static_cast<int64_t>(number);
    }
  } else if (value.is_structured()) {
    // Recurses into arrays and objects, so nested integers are normalised too.
    for (auto& member : value) {
      normaliseIntegers(member);
    }
  }
}

std::optional<int64_t> asInt64(const Dictionary& value) {
  if (value.is_boolean()) {
    // A boolean reads as 1 or 0.
    return value.get<bool>() ? 1 : 0;
  }
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    // An unsigned value too large for int64, such as 2^64−1, saturates to INT64_MAX.
    return number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isnan(number)) {
      return 0;
    }
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (number >= 9223372036854775808.0) {
      return std::numeric_limits<int64_t>::max();
    }
    if (number <= -9223372036854775808.0) {
      return std::numeric_limits<int64_t>::min();
    }
    // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(number);
  }
  // Any other kind, such as a string or an array, has no integer reading.
  return std::nullopt;
}

}  // namespace

namespace {

// The standard store over `file` (in memory when none). It is never
// destroyed, so its pending changes are written when the process ends
// normally.
std::unique_ptr<UserDefaults> makeStandard(const std::optional<std::filesystem::path>& file) {
  auto defaults = file ? std::make_unique<UserDefaults>(*file) : std::make_unique<UserDefaults>();
  std::atexit([] { UserDefaults::standard().synchronize(); });
  return defaults;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
  return LeakedSingleton<UserDefaults>::instance(
      [] { return makeStandard(Paths::shared().preferencesDirectory() / "defaults.cbor"); });
}

// A test that names its file before the first use never touches the real
// preferences folder.
void UserDefaults::resetStandardForTesting(std::optional<std::filesystem::path> file) {
  reopenStandard(std::move(file), true);
}

void UserDefaults::killStandardForTesting(std::optional<std::filesystem::path> file) {
  reopenStandard(std::move(file), false);
}

void UserDefaults::reopenStandard(std::optional<std::filesystem::path> file, bool writePending) {
  bool created = false;
  // On first use the singleton is built on `file`, so the default preferences path is never
  // opened; otherwise the existing store switches to `file`.
  UserDefaults& defaults = LeakedSingleton<UserDefaults>::instance([&] {
    created = true;
    return makeStandard(file);
  });
  if (!created) {
    // With `writePending` false, changes not yet written are dropped instead of being saved to the
    // old file.
    defaults.reopen(std::move(file), writePending);
  }
}

void UserDefaults::holdWriteBehindForTesting(bool held) {
  UserDefaults& defaults = standard();
  {
    platform::MutexLock lock(defaults.mutex_);
    defaults.writeBehindHeld_ = held;
  }
  defaults.changed_.notify_all();
}

UserDefaults::UserDefaults() = default;

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  // The default constructor's in-memory store starts empty and never starts a writer.
  load();
}

UserDefaults::~UserDefaults() {
  // Stops the writer first so the final write cannot race it, then saves whatever is still
  // pending.
  stopWriter();
  writeNow();
}

std::optional<std::filesystem::path> UserDefaults::file() const {
  platform::MutexLock lock(mutex_);
  return file_;
}

void UserDefaults::load() {
  platform::MutexLock lock(mutex_);
  values_.clear();
  fileUnreadable_ = false;
  if (!file_) {
    return;
  }
  PrivateFile::Loaded loaded = PrivateFile::loadDocument(*file_);
  // Remembered so that `writeNow` refuses to replace a file whose content was never read.
  fileUnreadable_ = loaded.status == PrivateFile::Loaded::Status::Unreadable;
  for (auto it = loaded.document.begin(); it != loaded.document.end(); ++it) {
    Dictionary value = it.value();
    normaliseIntegers(value);
    values_[it.key()] = std::move(value);
  }
}

void UserDefaults::reopen(std::optional<std::filesystem::path> file, bool writePending) {
  // The writer is stopped before the file changes, so it never writes the old values to the new
  // path.
  stopWriter();
  if (writePending) {
    writeNow();
  }
  {
    // Same lock order as `writeNow`, `writeMutex_` then `mutex_`. Holding both means no write sits
    // between its snapshot and its rename.
    platform::MutexLock writing(writeMutex_);
    platform::MutexLock lock(mutex_);
    file_ = std::move(file);
    // Generations restart at 0 because `load` replaces every value, so nothing is pending for the
    // new file.
    generation_ = writtenGeneration_ = 0;
    // Cleared so the next change can start a new writer thread.
    stopping_ = false;
  }
  load();
}

void UserDefaults::markDirtyLocked() {
  ++generation_;
  // The writer starts lazily on the first change, and only for a file-backed store that is not
  // stopping.
  if (file_ && !writer_.joinable() && !stopping_) {
    writer_ = std::thread([this] { writerLoop(); });
  }
  changed_.notify_all();
}

void UserDefaults::writerLoop() {
  platform::UniqueLock lock(mutex_);
  while (!stopping_) {
    changed_.wait(
        lock, [this]() REQUIRES(mutex_) { return stopping_ || generation_ != writtenGeneration_; });
    if (stopping_) {
      break;
    }
    // Gathers the burst of changes a configuration update makes into one write;
    // after a failed write this is also the pause before the retry.
    changed_.wait_for(lock, std::chrono::duration<double>(kWriteBehindDelay),
                      [this]() REQUIRES(mutex_) { return stopping_; });
    if (stopping_) {
      break;
    }
    if (writeBehindHeld_) {
      // Waits for the hold to end (or for stopping) before writing.
      changed_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !writeBehindHeld_; });
      // Back to the top of the loop, which still sees the pending generation and waits the delay
      // again before writing.
      continue;
    }
    // The lock is released during the write so setters and getters can run. A failed write leaves
    // the generations unequal, so the loop retries after another delay.
    lock.unlock();
    writeNow();
    lock.lock();
  }
}

void UserDefaults::stopWriter() {
  std::thread writer;
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
    // The thread is taken out under the lock and joined outside it, because the writer needs
    // `mutex_` to see `stopping_` and exit.
    writer = std::move(writer_);
  }
  changed_.notify_all();
  if (writer.joinable()) {
    writer.join();
  }
}

bool UserDefaults::writeNow() {
  // Serialises writes, so an older snapshot can never be renamed over a newer one.
  platform::MutexLock writing(writeMutex_);
  std::map<std::string, Dictionary> snapshot;
  std::filesystem::path path;
  uint64_t generation = 0;
  {
    platform::MutexLock lock(mutex_);
    if (!file_) {
      // With no file the generations are made equal, so the call answers true at once.
      writtenGeneration_ = generation_;
      return true;
    }
    if (generation_ == writtenGeneration_) {
      return true;
    }
    if (fileUnreadable_) {
      // Answers false and leaves the file untouched; the changes stay pending in memory.
      return false;
    }
    snapshot = values_;
    path = *file_;
    generation = generation_;
  }
  // Encoding and file work run outside the value lock, so setters never wait
  // for the disk.
  if (!PrivateFile::writeAtomically(path, encode(snapshot))) {
    return false;
  }
  platform::MutexLock lock(mutex_);
  // A change made during the write left `generation_` ahead of `generation`, so that change stays
  // pending for the next write.
  if (generation > writtenGeneration_) {
    writtenGeneration_ = generation;
  }
  return true;
}

bool UserDefaults::synchronize() {
  return writeNow();
}

void UserDefaults::setObject(const std::string& key, const Dictionary& value) {
  // A null or discarded value removes the key instead of being stored.
  if (value.is_null() || value.is_discarded()) {
    removeObjectForKey(key);
    return;
  }
  platform::MutexLock lock(mutex_);
  values_[key] = value;
  markDirtyLocked();
}

void UserDefaults::setBool(const std::string& key, bool value) {
  setObject(key, Dictionary(value));
}

void UserDefaults::setInt32(const std::string& key, int32_t value) {
  setObject(key, Dictionary(static_cast<int64_t>(value)));
}

void UserDefaults::setInt64(const std::string& key, int64_t value) {
  setObject(key, Dictionary(value));
}

void UserDefaults::setDouble(const std::string& key, double value) {
  setObject(key, Dictionary(value));
}

void UserDefaults::setString(const std::string& key, const std::string& value) {
  setObject(key, Dictionary(value));
}

void UserDefaults::setData(const std::string& key, const Bytes& value) {
  setObject(key, Dictionary::binary(value));
}

void UserDefaults::removeObjectForKey(const std::string& key) {
  platform::MutexLock lock(mutex_);
  // Removing an absent key changes nothing and schedules no write.
  if (values_.erase(key) > 0) {
    markDirtyLocked();
  }
}

bool UserDefaults::hasKey(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  return values_.count(key) > 0;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    return false;
  }
  // Floats are tested directly, so 0.5 reads as true where truncating it to an integer would give
  // 0.
  if (it->second.is_number_float()) {
    return it->second.get<double>() != 0.0;
  }
  auto number = asInt64(it->second);
  return number && *number != 0;
}

int64_t UserDefaults::int64ForKey(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? 0 : asInt64(it->second).value_or(0);
}

int32_t UserDefaults::int32ForKey(const std::string& key) const {
  int64_t value = int64ForKey(key);
  // Clamps, so 5000000000 reads as INT32_MAX; a missing key reads as 0.
  if (value > std::numeric_limits<int32_t>::max()) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value < std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

double UserDefaults::doubleForKey(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    return 0.0;
  }
  // Any number converts, so integer 3 reads as 3.0; strings and other kinds give 0.0.
  if (it->second.is_number()) {
    return it->second.get<double>();
  }
  if (it->second.is_boolean()) {
    return it->second.get<bool>() ? 1.0 : 0.0;
  }
  return 0.0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.is_string()) {
    return std::nullopt;
  }
  return it->second.get<std::string>();
}

std::optional<UserDefaults::Bytes> UserDefaults::dataForKey(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.is_binary()) {
    return std::nullopt;
  }
  const auto& binary = it->second.get_binary();
  // The bytes are copied out, so the caller keeps them after the lock is released.
  return Bytes(binary.begin(), binary.end());
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.is_object()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<Dictionary> UserDefaults::objectForKey(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<std::string> UserDefaults::allKeys() const {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(values_.size());
  // Keys come out in the map's sorted order.
  for (const auto& entry : values_) {
    keys.push_back(entry.first);
  }
  return keys;
}

}  // namespace platform
