/*
 * Keeps every opened URL and a test handler in one shared `State` behind a mutex. `application`
 * records the URL before it asks the handler, so the handler already sees it in `openedURLs`;
 * `resetForTesting` clears both for the next test.
 */
#include "Platform/ReactNative/RCTLinkingManager.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace rn {

struct RCTLinkingManager::State {
  platform::Mutex mutex;
  std::vector<OpenedURL> opened GUARDED_BY(mutex);
  std::function<bool(const OpenedURL&)> handler GUARDED_BY(mutex);
};

RCTLinkingManager::State& RCTLinkingManager::state() {
  // One `State` for the process, built on first use and shared by every static method here.
  return platform::LeakedSingleton<State>::instance();
}

bool RCTLinkingManager::application(HostApplication&, const std::string& url,
                                    const platform::Dictionary& options) {
  OpenedURL opened{url, options};
  std::function<bool(const OpenedURL&)> handler;
  {
    platform::MutexLock lock(state().mutex);
    state().opened.push_back(opened);
    // The handler is copied under the lock and run only after the lock is released, so a handler
    // that calls `openedURLs` or `setHandler` does not wait on the mutex.
    handler = state().handler;
  }
  // Without a handler the URL is still recorded and the answer is false.
  return handler ? handler(opened) : false;
}

std::vector<RCTLinkingManager::OpenedURL> RCTLinkingManager::openedURLs() {
  platform::MutexLock lock(state().mutex);
  return state().opened;
}

void RCTLinkingManager::setHandler(std::function<bool(const OpenedURL&)> handler) {
  platform::MutexLock lock(state().mutex);
  state().handler = std::move(handler);
}

void RCTLinkingManager::resetForTesting() {
  platform::MutexLock lock(state().mutex);
  state().opened.clear();
  state().handler = nullptr;
}

}  // namespace rn
