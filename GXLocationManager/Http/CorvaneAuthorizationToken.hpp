#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"

namespace gx {

// A device token handed out by the engine maker's test server, and its cache.
// A device registers once per server host; the token is then kept in the
// keychain under "GXLocationManager:CorvaneAuthorizationToken:<host>" and
// answered from there without any request until it is dropped (the server
// answered 410, banned the device, or the app asked). An entry left in the
// user defaults by older versions is moved into the keychain when read.
//
// A token is a plain value. The class operations are safe from any thread;
// console lines name the host only, never a token.
class CorvaneAuthorizationToken {
 public:
  using Success = std::function<void(const CorvaneAuthorizationToken&)>;
  using Failure = std::function<void(const platform::Error&)>;

  static constexpr const char* kErrorDomain = "CorvaneAuthorizationToken";
  static constexpr const char* kStoragePrefix = "GXLocationManager:CorvaneAuthorizationToken";

  CorvaneAuthorizationToken() = default;
  // Takes "accessToken" and "refreshToken" when they are texts and
  // "expires" when it is a number.
  explicit CorvaneAuthorizationToken(const platform::Dictionary& dictionary);

  // Answers the token cached for the host of `url`, or registers the device
  // at `url` + "/api/register" and caches what a 200 reply with a non-empty
  // "accessToken" text brings. A url without an http(s) host fails with
  // "Invalid url" before any request. Failures carry domain
  // "CorvaneAuthorizationToken": code 0 for transport errors, otherwise the
  // HTTP status with the reply's "error" text or "UNKNOWN_ERROR". A cached
  // answer calls `success` on the calling thread; otherwise the callbacks run
  // on the HTTP client's thread.
  static void findOrCreate(const std::string& org, const std::string& username,
                           const std::string& url, const std::string& framework, Success success,
                           Failure failure);
  // Drops the cache entry of the host of `url` (keychain and user defaults).
  static void destroyWithUrl(const std::string& url);
  static bool hasTokenForHost(const std::string& host);
  static std::string storageKeyForHost(const std::string& host);

  const std::string& accessToken() const { return accessToken_; }
  const std::string& refreshToken() const { return refreshToken_; }
  int64_t expires() const { return expires_; }
  void setAccessToken(std::string value) { accessToken_ = std::move(value); }
  void setRefreshToken(std::string value) { refreshToken_ = std::move(value); }
  void setExpires(int64_t value) { expires_ = value; }

  // {"accessToken", "refreshToken", "expires"}: also the cache entry.
  platform::Dictionary toDictionary() const;

 private:
  std::string accessToken_;
  std::string refreshToken_;
  int64_t expires_ = -1;
};

}  // namespace gx
