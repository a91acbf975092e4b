/*
 * Keeps observations in a `State` that the center owns and each token only points at weakly, so a
 * token that outlives its center finds nothing and does nothing. Each observation gets an id from
 * a counter that starts at 1, which leaves 0 to mark an empty or moved-from token. A post copies
 * the matching entries under the lock, releases it, and only then calls them, so callbacks may
 * add, remove or post again. Removal clears a shared `alive` flag as well as erasing the entry, so
 * copies a post already took are skipped.
 */
#include "Platform/Foundation/NotificationCenter.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace platform {

struct NotificationCenter::Token::State {
  struct Entry {
    uint64_t id;
    std::string name;
    // Held by shared_ptr so a post's copy of the entry keeps the callable alive even if the entry
    // is erased while it runs.
    std::shared_ptr<const Callback> callback;
    // Cleared on removal, so a post that took its snapshot earlier skips it.
    std::shared_ptr<std::atomic<bool>> alive;
  };

  mutable platform::Mutex mutex;
  // Starts at 1 because a token with id 0 is treated as empty by `reset` and `isActive`.
  uint64_t nextId GUARDED_BY(mutex) = 1;
  std::vector<Entry> entries GUARDED_BY(mutex);

  // Answers false when the id is gone already, for example after `removeAllObservers` cleared
  // every entry.
  bool remove(uint64_t id) {
    platform::MutexLock lock(mutex);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [id](const Entry& entry) { return entry.id == id; });
    if (it == entries.end()) {
      return false;
    }
    // The flag is shared with every snapshot copy of this entry, so clearing it reaches posts that
    // took their copy earlier.
    it->alive->store(false);
    entries.erase(it);
    return true;
  }

  bool contains(uint64_t id) const {
    platform::MutexLock lock(mutex);
    return std::any_of(entries.begin(), entries.end(),
                       [id](const Entry& entry) { return entry.id == id; });
  }
};

NotificationCenter::Token::Token(std::weak_ptr<State> center, uint64_t id)
    : center_(std::move(center)), id_(id) {}

NotificationCenter::Token::~Token() {
  reset();
}

NotificationCenter::Token::Token(Token&& other) noexcept
    : center_(std::move(other.center_)), id_(std::exchange(other.id_, 0)) {}

NotificationCenter::Token& NotificationCenter::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    // The observation held before the move is removed first; otherwise it would stay registered
    // with no token left to remove it.
    reset();
    center_ = std::move(other.center_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool NotificationCenter::Token::isActive() const {
  auto center = center_.lock();
  // Asks the center rather than trusting a nonzero id, so after `removeAllObservers` this answers
  // false.
  return center && id_ != 0 && center->contains(id_);
}

void NotificationCenter::Token::reset() {
  if (auto center = center_.lock(); center && id_ != 0) {
    center->remove(id_);
  }
  center_.reset();
  id_ = 0;
}

NotificationCenter& NotificationCenter::shared() {
  return platform::LeakedSingleton<NotificationCenter>::instance(
      [] { return std::unique_ptr<NotificationCenter>(new NotificationCenter()); });
}

// A shared_ptr is used so that tokens can hold weak references which expire when the center is
// destroyed.
NotificationCenter::NotificationCenter() : state_(std::make_shared<Token::State>()) {}

NotificationCenter::~NotificationCenter() {
  // Clearing the flags here means a post running on another thread from a snapshot skips the
  // remaining callbacks.
  removeAllObservers();
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name,
                                                          Callback callback) {
  // Answers a default token with id 0, which `isActive` reports as inactive.
  if (name.empty() || !callback) {
    return Token();
  }
  platform::MutexLock lock(state_->mutex);
  uint64_t id = state_->nextId++;
  state_->entries.push_back({id, name, std::make_shared<const Callback>(std::move(callback)),
                             std::make_shared<std::atomic<bool>>(true)});
  return Token(state_, id);
}

void NotificationCenter::removeObserver(Token& token) {
  token.reset();
}

void NotificationCenter::post(const std::string& name, const Dictionary& userInfo,
                              const void* sender) {
  std::vector<Token::State::Entry> matching;
  {
    platform::MutexLock lock(state_->mutex);
    for (const auto& entry : state_->entries) {
      if (entry.name == name) {
        // The copy shares the callback and the `alive` flag with the stored entry.
        matching.push_back(entry);
      }
    }
  }
  if (matching.empty()) {
    return;
  }
  Notification notification{name, userInfo, sender};
  for (const auto& entry : matching) {
    // Checked just before each call, so an observer removed by an earlier callback of this same
    // post is not called.
    if (entry.alive->load()) {
      (*entry.callback)(notification);
    }
  }
}

size_t NotificationCenter::observerCount(const std::string& name) const {
  platform::MutexLock lock(state_->mutex);
  return static_cast<size_t>(
      std::count_if(state_->entries.begin(), state_->entries.end(),
                    [&name](const Token::State::Entry& entry) { return entry.name == name; }));
}

void NotificationCenter::removeAllObservers() {
  platform::MutexLock lock(state_->mutex);
  for (auto& entry : state_->entries) {
    entry.alive->store(false);
  }
  state_->entries.clear();
}

}  // namespace platform
