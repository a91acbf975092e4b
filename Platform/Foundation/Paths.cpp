/*
 * Finds the app's data root once, at construction, from environment variables, then the passwd
 * home, then a private temporary folder, then the working directory. Each getter appends a fixed
 * relative path to that root and creates the folder through `PrivateFile::ensureFolder`. `mutex_`
 * guards the root and the application-support switch. Every getter reads the root through
 * `root()`, which takes the lock again, so no getter calls it while holding the lock.
 */
#include "Platform/Foundation/Paths.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/PrivateFile.hpp"

namespace platform {

namespace {

// A variable that is set but empty counts as unset, so HOME="" falls through to the passwd lookup.
std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> homeFolder() {
  if (auto home = nonEmpty(Environment::shared().get("HOME"))) {
    return home;
  }
  // Holds the strings of the passwd entry; any nonzero result, including a buffer that is too
  // small, ends in nullopt.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A zero result with `found` null means this uid has no entry; an entry with an empty home is
  // rejected as well.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

Paths& Paths::shared() {
  return platform::LeakedSingleton<Paths>::instance(
      [] { return std::unique_ptr<Paths>(new Paths()); });
}

Paths::Paths() : root_(systemRoot()) {}

std::filesystem::path Paths::systemRoot() {
  Environment& environment = Environment::shared();
  // The app variable is used as given, with no subfolder appended, unlike the two fallbacks after
  // it.
  if (auto home = nonEmpty(environment.get("TRAILKEEP_HOME"))) {
    return *home;
  }
  if (auto data = nonEmpty(environment.get("XDG_DATA_HOME"))) {
    return std::filesystem::path(*data) / "trailkeep";
  }
  if (auto home = homeFolder()) {
    return std::filesystem::path(*home) / ".local" / "share" / "trailkeep";
  }
  // No home at all (a bare service account): a private folder of our own,
  // created by mkdtemp with mode 0700, rather than the shared /tmp itself.
  std::string pattern = "/tmp/trailkeep-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `pattern` now names the created folder; each call
  // creates a new one, so `useSystemRoot` on such a system moves to a fresh folder.
  if (mkdtemp(pattern.data()) != nullptr) {
    return pattern;
  }
  // Relative to the working directory at the moment of the call.
  return std::filesystem::current_path() / ".trailkeep";
}

std::filesystem::path Paths::root() const {
  // Returned by copy under the lock, so a concurrent `useRoot` cannot change it while it is read.
  platform::MutexLock lock(mutex_);
  return root_;
}

std::filesystem::path Paths::folder(const std::filesystem::path& relative) const {
  std::filesystem::path path = root() / relative;
  // Best effort: a caller that then fails to write there reports that itself.
  PrivateFile::ensureFolder(path);
  return path;
}

std::optional<std::filesystem::path> Paths::applicationSupportDirectory() const {
  {
    platform::MutexLock lock(mutex_);
    // Read in a scope of its own because `root()` below takes the same non-recursive mutex.
    if (!applicationSupportAvailable_) {
      return std::nullopt;
    }
  }
  std::filesystem::path path = root() / "Library" / "Application Support";
  // Unlike the other getters, a folder that cannot be created answers empty.
  if (!PrivateFile::ensureFolder(path)) {
    return std::nullopt;
  }
  return path;
}

std::filesystem::path Paths::cachesDirectory() const {
  return folder("Library/Caches");
}

std::filesystem::path Paths::documentsDirectory() const {
  return folder("Documents");
}

std::filesystem::path Paths::temporaryDirectory() const {
  return folder("tmp");
}

std::filesystem::path Paths::preferencesDirectory() const {
  return folder("Library/Preferences");
}

std::filesystem::path Paths::keychainDirectory() const {
  return folder("Keychain");
}

bool Paths::setFileProtection(const std::filesystem::path&, FileProtection) const {
  return true;
}

void Paths::useRoot(const std::filesystem::path& root) {
  platform::MutexLock lock(mutex_);
  // Leaves the application-support switch as it was and creates nothing; folders appear when a
  // getter asks for them.
  root_ = root;
}

void Paths::useSystemRoot() {
  // Computed before taking the lock, since it reads the environment and may create a folder.
  std::filesystem::path root = systemRoot();
  platform::MutexLock lock(mutex_);
  root_ = root;
  applicationSupportAvailable_ = true;
}

void Paths::setApplicationSupportAvailable(bool available) {
  platform::MutexLock lock(mutex_);
  applicationSupportAvailable_ = available;
}

}  // namespace platform
