/*
 * Keeps a mutex-guarded map from key to bytes and mirrors it into one CBOR file. Loading copies
 * each binary member of the file's document into `values_`; each change builds the next map,
 * writes all of it through `PrivateFile::writeAtomically`, and only then replaces memory.
 * `fileUnreadable_` ties the two paths together: after a failed read, writes are refused until
 * `readableLocked` reads the file again successfully. Every setter and remover goes through
 * `store` or `removeAll`, and readers consult only memory. The shared instance lives in a
 * `LeakedSingleton`, which the test reset either creates at a given file or reopens.
 */
#include "Platform/Foundation/Keychain.hpp"

#include <memory>
#include <utility>

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/Foundation/PrivateFile.hpp"

namespace platform {

namespace {

// An empty optional makes a memory-only keychain; a path makes one that loads that file in its
// constructor.
std::unique_ptr<Keychain> makeShared(const std::optional<std::filesystem::path>& file) {
  return file ? std::make_unique<Keychain>(*file) : std::make_unique<Keychain>();
}

}  // namespace

Keychain& Keychain::shared() {
  return LeakedSingleton<Keychain>::instance(
      [] { return makeShared(Paths::shared().keychainDirectory() / "keychain.cbor"); });
}

// A test that names its file before the first use never touches the real
// keychain folder.
void Keychain::resetSharedForTesting(std::optional<std::filesystem::path> file) {
  bool created = false;
  // `created` records whether this call built the keychain; a new one has already loaded `file`,
  // so it is not reopened.
  Keychain& keychain = LeakedSingleton<Keychain>::instance([&] {
    created = true;
    return makeShared(file);
  });
  if (!created) {
    // The existing instance is kept, so references taken from `shared()` stay valid, and only its
    // file and contents change.
    keychain.reopen(std::move(file));
  }
}

Keychain::Keychain() = default;

Keychain::Keychain(std::filesystem::path file) : file_(std::move(file)) {
  load();
}

std::optional<std::filesystem::path> Keychain::file() const {
  platform::MutexLock lock(mutex_);
  return file_;
}

bool Keychain::readable() const {
  platform::MutexLock lock(mutex_);
  return !fileUnreadable_;
}

void Keychain::reopen(std::optional<std::filesystem::path> file) {
  {
    platform::MutexLock lock(mutex_);
    file_ = std::move(file);
  }
  // The lock is released before `load`, which takes the same lock itself.
  load();
}

void Keychain::load() {
  platform::MutexLock lock(mutex_);
  loadLocked();
}

void Keychain::loadLocked() {
  // Memory is cleared first, so a missing, moved-aside or unreadable file leaves the keychain
  // empty.
  values_.clear();
  fileUnreadable_ = false;
  if (!file_) {
    return;
  }
  PrivateFile::Loaded loaded = PrivateFile::loadDocument(*file_);
  fileUnreadable_ = loaded.status == PrivateFile::Loaded::Status::Unreadable;
  const Dictionary& document = loaded.document;
  for (auto it = document.begin(); it != document.end(); ++it) {
    // Members that are not binary are skipped; since writes rebuild the file from `values_`, the
    // next change leaves them out of the file.
    if (it.value().is_binary()) {
      const auto& binary = it.value().get_binary();
      values_[it.key()] = Bytes(binary.begin(), binary.end());
    }
  }
}

bool Keychain::readableLocked() {
  if (fileUnreadable_) {
    // Nothing was written since the failed read, so the file holds every
    // entry: a change made on top of it neither drops nor revives one.
    loadLocked();
  }
  return !fileUnreadable_;
}

// Writes the whole map, not one entry. A memory-only keychain answers true, and an unreadable file
// answers false so it is never overwritten.
bool Keychain::writeLocked(const std::map<std::string, Bytes>& values) {
  if (!file_) {
    return true;
  }
  if (fileUnreadable_) {
    return false;
  }
  Dictionary document = Dictionary::object();
  for (const auto& [key, value] : values) {
    document[key] = Dictionary::binary(value);
  }
  return PrivateFile::writeAtomically(*file_, Dictionary::to_cbor(document));
}

bool Keychain::store(const std::string& key, std::optional<Bytes> value) {
  // An empty key is refused before locking, so `set("", …)` answers false.
  if (key.empty()) {
    return false;
  }
  platform::MutexLock lock(mutex_);
  if (!readableLocked()) {
    return false;
  }
  auto it = values_.find(key);
  // Removing an absent key answers true without touching the file.
  if (!value && it == values_.end()) {
    return true;
  }
  // The file is written before memory changes, so a failed write leaves both
  // as they were.
  std::map<std::string, Bytes> next = values_;
  if (value) {
    next[key] = std::move(*value);
  } else {
    next.erase(key);
  }
  if (!writeLocked(next)) {
    return false;
  }
  values_ = std::move(next);
  return true;
}

std::optional<std::string> Keychain::get(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  // The bytes are copied unchanged, zero bytes included.
  return std::string(it->second.begin(), it->second.end());
}

std::optional<Keychain::Bytes> Keychain::getData(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool Keychain::has(const std::string& key) const {
  platform::MutexLock lock(mutex_);
  return values_.count(key) > 0;
}

bool Keychain::set(const std::string& key, const std::string& value) {
  return store(key, Bytes(value.begin(), value.end()));
}

bool Keychain::setData(const std::string& key, const Bytes& value) {
  return store(key, value);
}

bool Keychain::remove(const std::string& key) {
  if (key.empty()) {
    // Unlike `set`, an empty key here counts as nothing to remove and answers true.
    return true;
  }
  return store(key, std::nullopt);
}

bool Keychain::removeAll() {
  platform::MutexLock lock(mutex_);
  // The empty map is written first, and memory is cleared only when that write succeeds.
  if (!readableLocked() || !writeLocked({})) {
    return false;
  }
  values_.clear();
  return true;
}

}  // namespace platform
