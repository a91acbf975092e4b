#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Sim/SimClients.hpp"
#include "Platform/Sim/SimWorld.hpp"

namespace platform::sim {

class WorldState;

// The simulated network: which link the device has (none, cellular, Wi-Fi) and
// the reachability monitors told of each change. Part of WorldState, behind
// its lock; monitors hear changes on the main loop.
class SimNetwork {
 public:
  // Everything a reset puts back.
  struct Data {
    NetworkType network = NetworkType::WiFi;
    std::vector<std::weak_ptr<ReachabilityClient>> reachabilityClients;
  };

  explicit SimNetwork(WorldState& world);
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  void setNetwork(NetworkType network) EXCLUDES(mutex());
  NetworkType network() const EXCLUDES(mutex());
  void registerReachability(const std::shared_ptr<ReachabilityClient>& client) EXCLUDES(mutex());
  void detachReachability(const std::shared_ptr<ReachabilityClient>& client) EXCLUDES(mutex());
  // Swaps in the handlers given; the old ones come back through the pointers.
  void setReachabilityHandlers(const std::shared_ptr<ReachabilityClient>& client,
                               std::function<void(Reachability&)>* reachable,
                               std::function<void(Reachability&)>* unreachable) EXCLUDES(mutex());
  bool startReachability(const std::shared_ptr<ReachabilityClient>& client) EXCLUDES(mutex());
  void stopReachability(const std::shared_ptr<ReachabilityClient>& client) EXCLUDES(mutex());
  bool reachabilityRunning(const std::shared_ptr<ReachabilityClient>& client) const
      EXCLUDES(mutex());

  // For the other parts, with the lock held.
  Data resetLocked() REQUIRES(mutex());
  void detachAllLocked() REQUIRES(mutex());

 private:
  platform::Mutex& mutex() const RETURN_CAPABILITY(worldMutex());
  void reachabilityChangedLocked() REQUIRES(mutex());
  void deliver(const std::weak_ptr<ReachabilityClient>& weak) EXCLUDES(mutex());

  WorldState& world_;
  Data d_ GUARDED_BY(mutex());
};

}  // namespace platform::sim
