#pragma once

#include <memory>

namespace platform {
class ViewController;
}

namespace gx {

// Where the location-permission settings alert is shown from: the engine
// facade implements it with its view controller and installs it with
// `LocationAuthorization::setPresenter`. Until one is installed (or when it
// answers none) no alert is presented and `hide` has nothing to do.
class LocationAuthorizationPresenter {
 public:
  virtual ~LocationAuthorizationPresenter();

  // The view controller alerts are presented from, or none. Called on the
  // main thread.
  virtual std::shared_ptr<platform::ViewController> viewController() const = 0;
};

}  // namespace gx
