#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "GXLocationManager/Config/GXAuthorization.hpp"
#include "GXLocationManager/Util/GXAuthorizationEvent.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Http/UrlReply.hpp"
#include "Platform/Http/UrlRequest.hpp"

namespace gx {

// One renewal of the access token of an authorization module: the form post
// to its `refreshUrl`, the search of the JSON reply for the new tokens and
// expiry, and the new module stored as the configuration's `authorization`.
// The module itself stays untouched (modules are values). Each refresh holds
// its own search state, so two may overlap. Tokens never reach a log line.
class GXAuthorizationRefresh {
 public:
  using Callback = std::function<void(const GXAuthorizationEvent&)>;

  static constexpr const char* kErrorDomain = "GXAuthorization";
  // Nesting below this depth of the reply is not searched.
  static constexpr int kMaxSearchDepth = 16;

  // Refreshes `authorization` after an upload met HTTP `status`. Without a
  // refresh url (absent or empty) it logs a warning, calls neither callback
  // and answers false. Otherwise it answers true and exactly one callback
  // runs later, on the HTTP client's
  // thread: `success` once the new module is stored, `failure` with the
  // error of the transport, a status other than 200 or 201, a reply that is
  // no JSON, or a reply without an access token (the stored module is then
  // kept). Safe from any thread.
  static bool resolve(const std::shared_ptr<const GXAuthorization>& authorization, int64_t status,
                      Callback success, Callback failure);

  // The refresh post of `authorization`: the configured `headers`, then its
  // `refreshHeaders` ("{accessToken}" replaced), then the form content type;
  // the body is its `refreshPayload` form-encoded, "{refreshToken}" replaced.
  static platform::UrlRequest buildRequest(const GXAuthorization& authorization);
  // Percent-encodes everything but unreserved characters (UTF-8 bytes).
  static std::string formEncode(const std::string& text);

  explicit GXAuthorizationRefresh(std::shared_ptr<const GXAuthorization> authorization);

  // Handles the refresh reply and answers the event of its outcome.
  GXAuthorizationEvent handleReply(const platform::UrlReply& reply);
  // Builds the new module from a parsed reply and stores it when an access
  // token was found; answers the event.
  GXAuthorizationEvent refreshAuthorization(const platform::Dictionary& reply, int64_t status);
  // Searches the members of `data` (objects nested up to `kMaxSearchDepth`)
  // for the first access token, refresh token and expiry, setting them on
  // `target`. Only a text value is taken as a token (booleans, numbers and
  // arrays under a token key are passed over, and so is text holding CR, LF
  // or NUL); an expiry is a number or a numeric text.
  void applyResponseData(GXAuthorization& target, const platform::Dictionary& data, int depth = 0);

  bool foundAccessToken() const { return foundAccessToken_; }
  bool foundRefreshToken() const { return foundRefreshToken_; }
  bool foundExpires() const { return foundExpires_; }

 private:
  std::shared_ptr<const GXAuthorization> authorization_;
  bool foundAccessToken_ = false;
  bool foundExpires_ = false;
  bool foundRefreshToken_ = false;
};

}  // namespace gx
