#include "Platform/ReactNative/ApplicationDelegate.hpp"

namespace rn {

bool ApplicationDelegate::application(Application&, const std::optional<platform::Dictionary>&) {
  return true;
}

bool ApplicationDelegate::application(Application&, const std::string&,
                                      const platform::Dictionary&) {
  return false;
}

void ApplicationDelegate::application(Application&, const std::vector<uint8_t>&) {}

void ApplicationDelegate::application(Application&, const platform::Error&) {}

void ApplicationDelegate::application(Application&, const platform::Dictionary&,
                                      FetchCompletionHandler) {}

}  // namespace rn
