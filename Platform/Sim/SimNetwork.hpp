#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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

  void setNetwork(NetworkType network);
  NetworkType network() const;
  void registerReachability(const std::shared_ptr<ReachabilityClient>& client);
  void detachReachability(const std::shared_ptr<ReachabilityClient>& client);
  // Swaps in the handlers given; the old ones come back through the pointers.
  void setReachabilityHandlers(const std::shared_ptr<ReachabilityClient>& client,
                               std::function<void(Reachability&)>* reachable,
                               std::function<void(Reachability&)>* unreachable);
  bool startReachability(const std::shared_ptr<ReachabilityClient>& client);
  void stopReachability(const std::shared_ptr<ReachabilityClient>& client);
  bool reachabilityRunning(const std::shared_ptr<ReachabilityClient>& client) const;

  // For the other parts, with the lock held.
  Data resetLocked();
  void detachAllLocked();

 private:
  std::mutex& mutex() const;
  void reachabilityChangedLocked();
  void deliver(const std::weak_ptr<ReachabilityClient>& weak);

  WorldState& world_;
  Data d_;
};

}  // namespace platform::sim
