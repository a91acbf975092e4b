#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
// The owner keeps the object; destroying it stops the notifier.
//
// The handlers run on the main thread, through the main loop, and only on a
// change of status seen after `startNotifier` (a switch between Wi-Fi and
// cellular counts as a change and calls the reachable handler). A change is
// heard in the turn after it happened, at its own time on the virtual clock;
// while the app is suspended nothing is heard, and on resume the handler hears
// the status of that moment, if it differs from the one heard last. Every
// operation is safe from any thread; destroy the object on the main thread,
// and not from inside its handler.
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

 private:
  std::shared_ptr<sim::ReachabilityClient> client_;
};

}  // namespace platform
