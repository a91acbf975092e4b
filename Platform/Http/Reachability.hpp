#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/Foundation/SerialQueue.hpp"

namespace platform {

namespace sim {
struct ReachabilityClient;
}

// How the internet can be reached now. Wi-Fi is 2, as the sync rules expect.
enum class NetworkStatus : int64_t {
  NotReachable = 0,
  ReachableViaCellular = 1,
  ReachableViaWiFi = 2
};

// Watches whether the internet as a whole can be reached, and over which link.
// The owner keeps the object; destroying it stops the notifier and waits for a
// callback already running on its queue.
//
// The handlers run on the object's own serial queue, never on main, and only on
// a change of status seen after `startNotifier` (a switch between Wi-Fi and
// cellular counts as a change and calls the reachable handler). Every operation
// is safe from any thread; do not destroy the object from inside its handler.
class Reachability {
 public:
  using Handler = std::function<void(Reachability&)>;

  Reachability();
  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  void setReachableHandler(Handler handler);
  void setUnreachableHandler(Handler handler);

  // Starts watching; answers false when it already watches.
  bool startNotifier();
  void stopNotifier();
  bool isNotifierRunning() const;

  bool isReachable() const;
  bool isReachableViaCellular() const;
  bool isReachableViaWiFi() const;
  NetworkStatus currentStatus() const;
  // For log lines: "No Connection", "Cellular" or "WiFi".
  std::string statusText() const;
  // For log lines: the link flags, "R" reachable, "W" cellular link, "L" local
  // Wi-Fi, "-" for a flag that is off, e.g. "R-L".
  std::string flagsText() const;

  // The queue the handlers run on, for tests that wait for them.
  SerialQueue& queue();

 private:
  // The queue outlives every handler call: the world never holds it.
  std::unique_ptr<SerialQueue> queue_;
  std::shared_ptr<sim::ReachabilityClient> client_;
};

}  // namespace platform
