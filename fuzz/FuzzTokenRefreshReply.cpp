// The reply of a token-refresh server, searched for new tokens; whatever it
// holds ends in a stored module or an "authorization" error, never a crash.
#include <cstdint>
#include <memory>

#include "GXLocationManager/Config/GXAuthorization.hpp"
#include "GXLocationManager/Config/GXAuthorizationRefresh.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "Platform/Http/UrlReply.hpp"
#include "fuzz/support/FuzzEnvironment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& environment = fuzzsupport::FuzzEnvironment::shared();
  environment.resetConfiguration();
  const platform::Dictionary module = {{"accessToken", "old-access"},
                                       {"refreshToken", "old-refresh"},
                                       {"refreshUrl", "http://127.0.0.1/token"}};
  gx::GXConfig::sharedInstance().updateWithDictionary({{"authorization", module}});
  auto authorization = gx::GXAuthorization::createWithDictionary(module);
  gx::GXAuthorizationRefresh refresh(authorization);
  platform::UrlReply reply;
  reply.status = 200;
  reply.body = fuzzsupport::FuzzEnvironment::text(data, size);
  reply.url = "http://127.0.0.1/token";
  (void)refresh.handleReply(reply);
  if (auto stored = gx::GXConfig::sharedInstance().authorization()) {
    (void)stored->toDictionary(true);
  }
  environment.settle();
  return 0;
}
