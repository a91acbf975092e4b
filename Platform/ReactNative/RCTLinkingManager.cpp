#include "Platform/ReactNative/RCTLinkingManager.hpp"

namespace rn {

struct RCTLinkingManager::State {
  std::mutex mutex;
  std::vector<OpenedURL> opened;
  std::function<bool(const OpenedURL&)> handler;
};

RCTLinkingManager::State& RCTLinkingManager::state() {
  static State* s = new State();
  return *s;
}

bool RCTLinkingManager::application(HostApplication&, const std::string& url,
                                    const platform::Dictionary& options) {
  OpenedURL opened{url, options};
  std::function<bool(const OpenedURL&)> handler;
  {
    std::lock_guard lock(state().mutex);
    state().opened.push_back(opened);
    handler = state().handler;
  }
  return handler ? handler(opened) : false;
}

std::vector<RCTLinkingManager::OpenedURL> RCTLinkingManager::openedURLs() {
  std::lock_guard lock(state().mutex);
  return state().opened;
}

void RCTLinkingManager::setHandler(std::function<bool(const OpenedURL&)> handler) {
  std::lock_guard lock(state().mutex);
  state().handler = std::move(handler);
}

void RCTLinkingManager::resetForTesting() {
  std::lock_guard lock(state().mutex);
  state().opened.clear();
  state().handler = nullptr;
}

}  // namespace rn
