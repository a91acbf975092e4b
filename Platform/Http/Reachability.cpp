/*
 * Answers questions about the network link by reading the simulated world's network state, and
 * forwards handlers and notifier start/stop to it through a client record registered at
 * construction.
 */
#include "Platform/Http/Reachability.hpp"

#include <utility>

#include "Platform/Sim/SimClients.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/Sim/WorldState.hpp"

namespace platform {

using sim::world;

// `owner` is set before registering, so the network state never sees the record without its owner.
Reachability::Reachability() : client_(std::make_shared<sim::ReachabilityClient>()) {
  client_->owner = this;
  world().network().registerReachability(client_);
}

Reachability::~Reachability() {
  world().network().detachReachability(client_);
}

void Reachability::setReachableHandler(Handler handler) {
  // The handler is passed by address of this parameter, which ends when the call returns, so the
  // network state must copy what it needs during the call.
  world().network().setReachabilityHandlers(client_, &handler, nullptr);
}

void Reachability::setUnreachableHandler(Handler handler) {
  world().network().setReachabilityHandlers(client_, nullptr, &handler);
}

bool Reachability::startNotifier() {
  return world().network().startReachability(client_);
}

void Reachability::stopNotifier() {
  world().network().stopReachability(client_);
}

bool Reachability::isNotifierRunning() const {
  return world().network().reachabilityRunning(client_);
}

// Each of these reads the status afresh, so two calls in a row can disagree if the network changes
// between them.
bool Reachability::isReachable() const {
  return currentStatus() != NetworkStatus::NotReachable;
}

bool Reachability::isReachableViaCellular() const {
  return currentStatus() == NetworkStatus::ReachableViaCellular;
}

bool Reachability::isReachableViaWiFi() const {
  return currentStatus() == NetworkStatus::ReachableViaWiFi;
}

NetworkStatus Reachability::currentStatus() const {
  // `None` falls out of the switch to the final return, as would any other value.
  switch (world().network().network()) {
    case sim::NetworkType::Cellular:
      return NetworkStatus::ReachableViaCellular;
    case sim::NetworkType::WiFi:
      return NetworkStatus::ReachableViaWiFi;
    case sim::NetworkType::None:
      break;
  }
  return NetworkStatus::NotReachable;
}

std::string Reachability::statusText() const {
  switch (currentStatus()) {
    case NetworkStatus::ReachableViaCellular:
      return "Cellular";
    case NetworkStatus::ReachableViaWiFi:
      return "WiFi";
    case NetworkStatus::NotReachable:
      break;
  }
  return "No Connection";
}

std::string Reachability::flagsText() const {
  // The status is read once, so the three flags always describe the same moment: Wi-Fi gives
  // "R-L", cellular "RW-", no link "---".
  NetworkStatus status = currentStatus();
  std::string flags;
  flags += status != NetworkStatus::NotReachable ? 'R' : '-';
  flags += status == NetworkStatus::ReachableViaCellular ? 'W' : '-';
  flags += status == NetworkStatus::ReachableViaWiFi ? 'L' : '-';
  return flags;
}

}  // namespace platform
