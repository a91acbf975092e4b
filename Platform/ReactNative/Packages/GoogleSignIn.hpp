#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace rn {

// Stand-in for the Google sign-in SDK's shared instance: its URL handler. It
// records every URL and answers what a test set (false by default). Created
// once and never destroyed. Safe from any thread.
class GoogleSignIn {
 public:
  static GoogleSignIn& sharedInstance();
  GoogleSignIn(const GoogleSignIn&) = delete;
  GoogleSignIn& operator=(const GoogleSignIn&) = delete;

  // Answers whether the SDK took the URL.
  bool handleURL(const std::string& url);

  // Test controls.
  std::vector<std::string> handledURLs() const;
  void setHandler(std::function<bool(const std::string&)> handler);
  void resetForTesting();

 private:
  GoogleSignIn() = default;

  mutable platform::Mutex mutex_;
  std::vector<std::string> urls_ GUARDED_BY(mutex_);
  std::function<bool(const std::string&)> handler_ GUARDED_BY(mutex_);
};

}  // namespace rn
