#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"

namespace rn {

class HostApplication;

// The runtime's linking module as the host reaches it: the last stop for an
// opened URL. It records every URL it is given and answers what a test set;
// without a handler nobody takes the URL, so it answers false. Safe from any
// thread.
class RCTLinkingManager {
 public:
  struct OpenedURL {
    std::string url;
    platform::Dictionary options;
  };

  // Records the URL and its options and answers the handler's verdict.
  static bool application(HostApplication& application, const std::string& url,
                          const platform::Dictionary& options);

  // Test controls.
  static std::vector<OpenedURL> openedURLs();
  static void setHandler(std::function<bool(const OpenedURL&)> handler);
  static void resetForTesting();

 private:
  struct State;
  static State& state();
};

}  // namespace rn
