#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GXLocationManager/ConfigModule.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Http/UrlRequest.hpp"

namespace gx {

// The value of the `authorization` setting: how uploads authenticate to the
// server and the settings with which an expired access token is renewed. The
// configuration holds one as `std::shared_ptr<const GXAuthorization>` and
// replaces it as a whole; build a new module (or a copy) to change one. The
// tokens are secrets: the configuration keeps them in the keychain, and the
// redacted dictionary form shortens them. Const operations are safe from any
// thread; a module under construction belongs to its builder's thread.
class GXAuthorization : public ConfigModule {
 public:
  // Dictionary-form names.
  static constexpr const char* kStrategy = "strategy";
  static constexpr const char* kAccessToken = "accessToken";
  static constexpr const char* kRefreshToken = "refreshToken";
  static constexpr const char* kRefreshUrl = "refreshUrl";
  static constexpr const char* kRefreshPayload = "refreshPayload";
  static constexpr const char* kRefreshHeaders = "refreshHeaders";
  static constexpr const char* kExpires = "expires";

  // A module with the defaults: strategy "JWT", empty tokens, url, payload and
  // headers, expires -1.
  GXAuthorization();
  // Starts from the defaults and takes every member of the dictionary form
  // that has the right kind (others fall back to the defaults). Without a
  // "refreshHeaders" member the refresh headers become {"Authorization":
  // "Bearer {accessToken}"} for strategy "JWT", {"Authorization":
  // "{accessToken}"} otherwise.
  explicit GXAuthorization(const platform::Dictionary& dictionary);

  static std::shared_ptr<const GXAuthorization> createWithDictionary(
      const platform::Dictionary& dictionary);
  // True when the value is a number (a boolean is not).
  static bool isNumeric(const platform::Dictionary& value);
  // The shortened form of a secret in redacted dictionaries: longer than five
  // characters gives the first five followed by "<redacted>".
  static std::string redactSecret(const std::string& secret);

  const std::string& strategy() const { return strategy_; }
  const std::string& accessToken() const { return accessToken_; }
  const std::string& refreshToken() const { return refreshToken_; }
  const std::string& refreshUrl() const { return refreshUrl_; }
  const platform::Dictionary& refreshPayload() const { return refreshPayload_; }
  const platform::Dictionary& refreshHeaders() const { return refreshHeaders_; }
  double expires() const { return expires_; }

  void setStrategy(std::string value) { strategy_ = std::move(value); }
  void setAccessToken(std::string value) { accessToken_ = std::move(value); }
  void setRefreshToken(std::string value) { refreshToken_ = std::move(value); }
  void setRefreshUrl(std::string value) { refreshUrl_ = std::move(value); }
  // A value that is not an object is taken as an empty one.
  void setRefreshPayload(platform::Dictionary value);
  void setRefreshHeaders(platform::Dictionary value);
  void setExpires(double value) { expires_ = value; }

  // The "Authorization" header value for uploads: "Bearer " and the access
  // token, or the bare token for strategy "SAS" (any case). Empty when there
  // is no access token.
  std::optional<std::string> authorizationHeader() const;
  // Sets the request's "Authorization" header to `authorizationHeader`; an
  // empty access token sets nothing.
  void apply(platform::UrlRequest& request) const;

  // Empty when the access token is empty; otherwise the seven members of the
  // dictionary form. `redact` shortens both tokens (`redactSecret`) and every
  // refresh payload and header value that is not a placeholder text.
  platform::Dictionary toDictionary(bool redact) const override;
  using ConfigModule::toDictionary;
  platform::Dictionary settingsDictionary() const override;
  std::vector<std::string> secretMembers() const override;
  // Tokens and refresh url equal, strategy equal ignoring case, payload and
  // headers equal by content, expires equal.
  bool isEqual(const ConfigModule& other) const override;

 private:
  std::string strategy_ = "JWT";
  std::string accessToken_;
  std::string refreshToken_;
  platform::Dictionary refreshPayload_ = platform::Dictionary::object();
  platform::Dictionary refreshHeaders_ = platform::Dictionary::object();
  std::string refreshUrl_;
  double expires_ = -1;
};

}  // namespace gx
