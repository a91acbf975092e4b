#pragma once

#include <functional>
#include <string>
#include <vector>

namespace rn {

class RCTRootView;

// Stand-in for the launch-screen package: it lays the named launch-screen
// overlay over the app's root view and records the storyboard names it was
// given. Main thread only.
class LaunchScreenPackage {
 public:
  // Adds the overlay `storyboard` to `rootView`.
  static void initWithStoryboard(const std::string& storyboard, RCTRootView& rootView);

  // Test controls.
  static std::vector<std::string> storyboards();
  // Runs after each overlay is laid, with the root view.
  static void setHook(std::function<void(RCTRootView&)> hook);
  static void resetForTesting();
};

}  // namespace rn
