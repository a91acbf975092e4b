/*
 * Simulates the device's network link and tells reachability monitors when it changes.
 * `setNetwork` acts only on a real change and posts one delivery per running monitor to the main
 * loop. Each delivery reads the link at run time and calls the reachable or unreachable handler
 * only if the status differs from what that monitor heard last. `startReachability` seeds that
 * last status, so a monitor hears only later changes. State is guarded by the world mutex, and
 * handlers run after it is released.
 */
#include "Platform/Sim/SimNetwork.hpp"

#include <algorithm>

#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Http/Reachability.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform::sim {

namespace {

// Maps the link to a status where any nonzero value counts as reachable in `deliver`; a value
// outside the enum maps to 0.
int64_t networkStatus(NetworkType network) {
  switch (network) {
    case NetworkType::None:
      return 0;
    case NetworkType::Cellular:
      return 1;
    case NetworkType::WiFi:
      return 2;
  }
  return 0;
}

}  // namespace

SimNetwork::SimNetwork(WorldState& world) : world_(world) {}

platform::Mutex& SimNetwork::mutex() const {
  return world_.mutex();
}

SimNetwork::Data SimNetwork::resetLocked() {
  return std::exchange(d_, Data{});
}

void SimNetwork::detachAllLocked() {
  for (auto& weak : d_.reachabilityClients) {
    if (auto client = weak.lock()) {
      client->attached = false;
      client->running = false;
    }
  }
  d_.reachabilityClients.clear();
}

void SimNetwork::setNetwork(NetworkType network) {
  platform::MutexLock lock(mutex());
  // Setting the same link posts nothing.
  if (d_.network == network) {
    return;
  }
  d_.network = network;
  reachabilityChangedLocked();
}

NetworkType SimNetwork::network() const {
  platform::MutexLock lock(mutex());
  return d_.network;
}

void SimNetwork::reachabilityChangedLocked() {
  auto& clients = d_.reachabilityClients;
  // Removes expired and detached monitors before posting.
  clients.erase(std::remove_if(clients.begin(), clients.end(),
                               [](const std::weak_ptr<ReachabilityClient>& weak) {
                                 auto client = weak.lock();
                                 return !client || !client->attached;
                               }),
                clients.end());
  for (auto& weak : clients) {
    auto client = weak.lock();
    if (client && client->running) {
      // Through the main loop, so the change is heard at its own virtual time
      // and not while the app is suspended; what is heard is the network of
      // that moment, and nothing when it is the one heard last.
      MainLoop::shared().post(
          [this, weak = std::weak_ptr<ReachabilityClient>(client)] { deliver(weak); });
    }
  }
}

void SimNetwork::deliver(const std::weak_ptr<ReachabilityClient>& weak) {
  std::function<void(Reachability&)> handler;
  Reachability* owner = nullptr;
  {
    platform::MutexLock lock(mutex());
    auto live = weak.lock();
    int64_t status = networkStatus(d_.network);
    // For example, WiFi changes to Cellular and back to WiFi before the posts run: both deliveries
    // read status 2, which equals the seeded `lastStatus`, so neither calls a handler. A null
    // owner, cleared by `detachReachability`, also stops delivery.
    if (!live || !live->attached || !live->running || !live->owner || live->lastStatus == status) {
      return;
    }
    live->lastStatus = status;
    // Cellular and WiFi are both nonzero, so switching between them calls the reachable handler
    // again.
    handler = status != 0 ? live->reachable : live->unreachable;
    owner = live->owner;
  }
  if (handler) {
    handler(*owner);
  }
}

void SimNetwork::registerReachability(const std::shared_ptr<ReachabilityClient>& client) {
  platform::MutexLock lock(mutex());
  client->attached = world_.lifecycle().stateLocked() != AppLifecycle::Terminated;
  if (client->attached) {
    d_.reachabilityClients.push_back(client);
  }
}

void SimNetwork::detachReachability(const std::shared_ptr<ReachabilityClient>& client) {
  platform::MutexLock lock(mutex());
  // A delivery already queued for this monitor then returns without calling a handler.
  client->owner = nullptr;
  client->attached = false;
  client->running = false;
}

void SimNetwork::setReachabilityHandlers(const std::shared_ptr<ReachabilityClient>& client,
                                         std::function<void(Reachability&)>* reachable,
                                         std::function<void(Reachability&)>* unreachable) {
  platform::MutexLock lock(mutex());
  // The old handlers go back to the caller, to end outside the lock.
  if (reachable) {
    std::swap(client->reachable, *reachable);
  }
  if (unreachable) {
    std::swap(client->unreachable, *unreachable);
  }
}

bool SimNetwork::startReachability(const std::shared_ptr<ReachabilityClient>& client) {
  platform::MutexLock lock(mutex());
  // Returns false when detached or already running, leaving `lastStatus` untouched.
  if (!client->attached || client->running) {
    return false;
  }
  client->running = true;
  client->lastStatus = networkStatus(d_.network);
  return true;
}

void SimNetwork::stopReachability(const std::shared_ptr<ReachabilityClient>& client) {
  platform::MutexLock lock(mutex());
  client->running = false;
}

bool SimNetwork::reachabilityRunning(const std::shared_ptr<ReachabilityClient>& client) const {
  platform::MutexLock lock(mutex());
  return client->running;
}

}  // namespace platform::sim
