#include "Platform/ReactNative/Packages/LaunchScreenPackage.hpp"

#include "Platform/ReactNative/RCTRootView.hpp"

namespace rn {

namespace {

struct State {
  std::vector<std::string> storyboards;
  std::function<void(RCTRootView&)> hook;
};

State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

void LaunchScreenPackage::initWithStoryboard(const std::string& storyboard, RCTRootView& rootView) {
  rootView.addOverlay(storyboard);
  state().storyboards.push_back(storyboard);
  if (auto hook = state().hook) {
    hook(rootView);
  }
}

std::vector<std::string> LaunchScreenPackage::storyboards() {
  return state().storyboards;
}

void LaunchScreenPackage::setHook(std::function<void(RCTRootView&)> hook) {
  state().hook = std::move(hook);
}

void LaunchScreenPackage::resetForTesting() {
  state().storyboards.clear();
  state().hook = nullptr;
}

}  // namespace rn
