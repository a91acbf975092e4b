/*
 * Default handlers of the application delegate. Each checks that it runs on the main thread and
 * does nothing else, answering true for launch and false for an opened URL.
 */
#include "Platform/ReactNative/ApplicationDelegate.hpp"

#include "Platform/Foundation/ThreadCheck.hpp"

namespace rn {

bool ApplicationDelegate::application(HostApplication&,
                                      const std::optional<platform::Dictionary>&) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return true;
}

bool ApplicationDelegate::application(HostApplication&, const std::string&,
                                      const platform::Dictionary&) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return false;
}

void ApplicationDelegate::application(HostApplication&, const std::vector<uint8_t>&) {
  TRAILKEEP_CHECK_MAIN_THREAD();
}

void ApplicationDelegate::application(HostApplication&, const platform::Error&) {
  TRAILKEEP_CHECK_MAIN_THREAD();
}

// The completion handler is dropped uncalled here, so only an override that takes the notification
// answers it.
void ApplicationDelegate::application(HostApplication&, const platform::Dictionary&,
                                      FetchCompletionHandler) {
  TRAILKEEP_CHECK_MAIN_THREAD();
}

}  // namespace rn
