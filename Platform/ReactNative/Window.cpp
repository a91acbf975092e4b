/*
 * Keeps the window's root view controller and the root view it shows as one pair; each call, after
 * a main-thread check, replaces both together.
 */
#include "Platform/ReactNative/Window.hpp"

#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/ReactNative/RCTRootView.hpp"

namespace rn {

void Window::setRootViewController(std::shared_ptr<platform::ViewController> controller,
                                   std::shared_ptr<RCTRootView> rootView) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  rootViewController_ = std::move(controller);
  rootView_ = std::move(rootView);
}

}  // namespace rn
