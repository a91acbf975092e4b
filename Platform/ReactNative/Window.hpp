#pragma once

#include <memory>

#include "Platform/UI/ViewController.hpp"

namespace rn {

class RCTRootView;

// The app's one window: its root view controller and the root view that
// controller shows. The application delegate base creates and owns it.
// Main thread only.
class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::shared_ptr<platform::ViewController> rootViewController() const {
    return rootViewController_;
  }
  std::shared_ptr<RCTRootView> rootView() const { return rootView_; }
  // Shows `rootView` through `controller`.
  void setRootViewController(std::shared_ptr<platform::ViewController> controller,
                             std::shared_ptr<RCTRootView> rootView);

  void makeKeyAndVisible() { visible_ = true; }
  bool isVisible() const { return visible_; }

 private:
  std::shared_ptr<platform::ViewController> rootViewController_;
  std::shared_ptr<RCTRootView> rootView_;
  bool visible_ = false;
};

}  // namespace rn
