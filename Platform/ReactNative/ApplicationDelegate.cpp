#include "Platform/ReactNative/ApplicationDelegate.hpp"

namespace rn {

bool ApplicationDelegate::application(HostApplication&,
                                      const std::optional<platform::Dictionary>&) {
  return true;
}

bool ApplicationDelegate::application(HostApplication&, const std::string&,
                                      const platform::Dictionary&) {
  return false;
}

void ApplicationDelegate::application(HostApplication&, const std::vector<uint8_t>&) {}

void ApplicationDelegate::application(HostApplication&, const platform::Error&) {}

void ApplicationDelegate::application(HostApplication&, const platform::Dictionary&,
                                      FetchCompletionHandler) {}

}  // namespace rn
