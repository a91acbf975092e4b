/*
 * Keeps one process-wide table of StateChange objects keyed by identifier, so every caller asking
 * for the same identifier gets the same shared object. Each static function holds the table's
 * single mutex for its whole operation, so lookups, insertions and removals from different threads
 * do not interleave. findOrCreateWithIdentifier creates an entry on the first request, and later
 * calls return that entry until remove or clear drops it. Dropping an entry only removes the
 * table's reference, so callers still holding the shared pointer keep a working object.
 */
#include "GXLocationManager/Geofence/StateChange.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>
#include <utility>

#include "GXLocationManager/Location/GXLocation.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace gx {

namespace {

struct ChangeRegistry {
  platform::Mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<StateChange>> changes GUARDED_BY(mutex);
};

// Never destroyed, so nothing runs at static destruction time.
ChangeRegistry& changeRegistry() {
  return platform::LeakedSingleton<ChangeRegistry>::instance();
}

}  // namespace

StateChange::StateChange(std::string identifier, platform::LocationFix location,
                         int32_t desiredScore)
    : desiredScore_(desiredScore), identifier_(std::move(identifier)), location_(location) {}

std::shared_ptr<StateChange> StateChange::findOrCreateWithIdentifier(
    const std::string& identifier, const platform::LocationFix& location, int32_t desiredScore) {
  ChangeRegistry& reg = changeRegistry();
  platform::MutexLock lock(reg.mutex);
  // Inserts an empty slot only when the identifier is absent; for a duplicate the existing change
  // is returned and the given location and desiredScore are ignored.
  auto [it, inserted] = reg.changes.try_emplace(identifier);
  if (inserted) {
    // The slot is filled while the lock is still held, so no other caller ever sees it empty.
    it->second = std::make_shared<StateChange>(identifier, location, desiredScore);
  }
  return it->second;
}

std::shared_ptr<StateChange> StateChange::findByIdentifier(const std::string& identifier) {
  ChangeRegistry& reg = changeRegistry();
  platform::MutexLock lock(reg.mutex);
  auto it = reg.changes.find(identifier);
  return it == reg.changes.end() ? nullptr : it->second;
}

bool StateChange::exists(const std::string& identifier) {
  ChangeRegistry& reg = changeRegistry();
  platform::MutexLock lock(reg.mutex);
  return reg.changes.contains(identifier);
}

void StateChange::remove(const std::string& identifier) {
  ChangeRegistry& reg = changeRegistry();
  platform::MutexLock lock(reg.mutex);
  reg.changes.erase(identifier);
}

void StateChange::clear() {
  ChangeRegistry& reg = changeRegistry();
  platform::MutexLock lock(reg.mutex);
  reg.changes.clear();
}

bool StateChange::empty() {
  ChangeRegistry& reg = changeRegistry();
  platform::MutexLock lock(reg.mutex);
  return reg.changes.empty();
}

std::string StateChange::description() const {
  // The score is read at the moment of the call, giving for example "score: 1/3", the current
  // score over the desired score.
  return fmt::format("[StateChange identifier: {}, score: {}/{}, location:{}]", identifier_,
                     score_.load(), desiredScore_, GXLocation::describe(location_));
}

}  // namespace gx
