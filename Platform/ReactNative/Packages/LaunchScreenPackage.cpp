/*
 * Lays launch-screen overlays on root views and keeps their names and a test hook in a state
 * object that is never destroyed. It takes no lock; each entry checks that it runs on the main
 * thread instead.
 */
#include "Platform/ReactNative/Packages/LaunchScreenPackage.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/ReactNative/RCTRootView.hpp"

namespace rn {

namespace {

struct State {
  std::vector<std::string> storyboards;
  std::function<void(RCTRootView&)> hook;
};

State& state() {
  return platform::LeakedSingleton<State>::instance();
}

}  // namespace

void LaunchScreenPackage::initWithStoryboard(const std::string& storyboard, RCTRootView& rootView) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  rootView.addOverlay(storyboard);
  // Names are recorded in call order, duplicates included.
  state().storyboards.push_back(storyboard);
  // The hook is copied before the call, so a hook that calls setHook does not destroy itself while
  // it runs.
  if (auto hook = state().hook) {
    hook(rootView);
  }
}

std::vector<std::string> LaunchScreenPackage::storyboards() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return state().storyboards;
}

void LaunchScreenPackage::setHook(std::function<void(RCTRootView&)> hook) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  state().hook = std::move(hook);
}

void LaunchScreenPackage::resetForTesting() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  state().storyboards.clear();
  state().hook = nullptr;
}

}  // namespace rn
