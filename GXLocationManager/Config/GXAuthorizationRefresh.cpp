/*
 * Renews an access token. resolve posts a form built from the module's refresh settings through
 * the shared HTTP client and hands the reply to a GXAuthorizationRefresh that the completion keeps
 * alive. handleReply screens transport errors, statuses and bodies that do not parse.
 * refreshAuthorization then copies the old settings into a new module, and applyResponseData walks
 * the reply for token and expiry keys. The new module replaces the configuration's authorization
 * only when an access token was found. The three found flags are per-object state, reset on each
 * refreshAuthorization call.
 */
#include "GXLocationManager/Config/GXAuthorizationRefresh.hpp"

#include <cmath>
#include <regex>
#include <stdexcept>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Http/HttpRequest.hpp"
#include "GXLocationManager/Http/HttpUrl.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Http/HttpClient.hpp"

namespace gx {
namespace {

// Each replacement resumes after the inserted text, so a token that contains the placeholder is
// not expanded again. For example, ("a{accessToken}b", "{accessToken}", "X") gives "aXb". `from`
// must be non-empty.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

platform::Error refreshError(const std::string& message) {
  platform::Error error;
  error.domain = GXAuthorizationRefresh::kErrorDomain;
  error.code = -1;
  error.message = message;
  error.userInfo["NSLocalizedDescriptionKey"] = message;
  return error;
}

bool holdsLineBreakOrNul(const std::string& text) {
  // The explicit length 3 is needed: built from the literal alone, the string would end at the NUL
  // and NUL would never be searched for.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

const std::regex& accessRE() {
  // The regex is built once and never deleted, so it has no exit-time destructor. It matches keys
  // such as "access_token", "authToken" and "id_token".
  static const auto* re = new std::regex("^(access|auth|id_token)");
  return *re;
}
const std::regex& refreshRenewRE() {
  static const auto* re = new std::regex("^(refresh|renew)");
  return *re;
}
// "^expir" matches exactly the keys "^expir.*" does; the trailing ".*" would
// make the matcher recurse once per character of a long key and overflow the
// stack.
const std::regex& expiresRE() {
  static const auto* re = new std::regex("^expir");
  return *re;
}

// The patterns are anchored at the start of a key, so only that start is
// tried: a search at every offset of a long key is wasted.
bool keyMatches(const std::string& key, const std::regex& re) {
  // match_continuous makes the match begin at the first character, so "token_access" does not
  // match the access pattern.
  return std::regex_search(key, re, std::regex_constants::match_continuous);
}

}  // namespace

GXAuthorizationRefresh::GXAuthorizationRefresh(std::shared_ptr<const GXAuthorization> authorization)
    : authorization_(std::move(authorization)) {}

std::string GXAuthorizationRefresh::formEncode(const std::string& text) {
  // Each escaped byte becomes % and two uppercase hex digits, high nibble first: "a b/c" gives
  // "a%20b%2Fc". A space becomes %20, never +.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

platform::UrlRequest GXAuthorizationRefresh::buildRequest(const GXAuthorization& authorization) {
  platform::UrlRequest request;
  request.method = "POST";
  request.url = authorization.refreshUrl();
  request.timeoutSeconds = 60;
  const platform::Dictionary headers = GXConfig::sharedInstance().headers();
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      HttpRequest::setHeader(request.headers, name, HttpRequest::textForm(value));
    }
  }
  // The access token fills {accessToken} without form encoding, since it goes into a header. With
  // strategy JWT and token "t1", the default header reads "Bearer t1".
  for (const auto& [name, value] : authorization.refreshHeaders().items()) {
    HttpRequest::setHeader(
        request.headers, name,
        replaceAll(HttpRequest::textForm(value), "{accessToken}", authorization.accessToken()));
  }
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  std::string body;
  // Pairs follow the payload's iteration order and are joined by &. The refresh token is
  // substituted before encoding, so {"refresh_token": "{refreshToken}"} with token "r 1" gives
  // "refresh_token=r%201".
  for (const auto& [name, value] : authorization.refreshPayload().items()) {
    if (!body.empty()) {
      body += '&';
    }
    body += formEncode(name);
    body += '=';
    body += formEncode(
        replaceAll(HttpRequest::textForm(value), "{refreshToken}", authorization.refreshToken()));
  }
  request.body = std::move(body);
  request.headers.set("Content-Length", std::to_string(request.body.size()));
  return request;
}

bool GXAuthorizationRefresh::resolve(const std::shared_ptr<const GXAuthorization>& authorization,
                                     int64_t status, Callback success, Callback failure) {
  // A null module and an empty url both end here, with no request sent and no callback run.
  if (!authorization || authorization->refreshUrl().empty()) {
    GXLogWarn(
        "🔑 GXAuthorization cannot resolve HTTP {} since since authorizationUrl is not defined",
        status);
    return false;
  }
  // The lambda holds its own copy of this pointer, which keeps the refresh object and its found
  // flags alive until the reply arrives.
  auto refresh = std::make_shared<GXAuthorizationRefresh>(authorization);
  platform::HttpClient::shared().send(
      buildRequest(*authorization),
      [refresh, success = std::move(success),
       failure = std::move(failure)](const platform::UrlReply& reply) {
        GXAuthorizationEvent event = refresh->handleReply(reply);
        // Only one of the two callbacks runs for each reply, and an empty callback is skipped
        // rather than called.
        if (event.error()) {
          if (failure) {
            failure(event);
          }
        } else if (success) {
          success(event);
        }
      });
  return true;
}

GXAuthorizationEvent GXAuthorizationRefresh::handleReply(const platform::UrlReply& reply) {
  const std::string host = HttpUrl::hostOf(authorization_->refreshUrl());
  if (reply.error) {
    GXLogWarn("{}", reply.error->message);
    return GXAuthorizationEvent(*reply.error, 0);
  }
  // Only 200 and 201 go on; a 401 from the refresh url itself, for example, ends in failure
  // carrying 401.
  if (reply.status != 200 && reply.status != 201) {
    const std::string message = fmt::format(
        "Token refresh failed to receive token from host {}. HTTP STATUS: {}", host, reply.status);
    GXLogWarn("🔑 {}", message);
    return GXAuthorizationEvent(refreshError(message), reply.status);
  }
  // The event carries the reply, and copying a value recurses once per
  // level: a reply nested beyond the bound fails like one that does not parse.
  std::string reason;
  platform::Dictionary parsed = platform::parseWithinNesting(reply.body, &reason);
  if (parsed.is_discarded()) {
    GXLogError("🔑 Failed to parse refresh-token response: {}", reason);
    return GXAuthorizationEvent(refreshError(reason), reply.status);
  }
  GXAuthorizationEvent event = refreshAuthorization(parsed, reply.status);
  if (event.error()) {
    GXLogWarn("🔑 Token refresh failed from host {}", host);
  } else {
    GXLogDebug("🔑 Refreshed access token from host {}", host);
  }
  return event;
}

GXAuthorizationEvent GXAuthorizationRefresh::refreshAuthorization(const platform::Dictionary& reply,
                                                                  int64_t status) {
  // The flags are reset first, because a reused refresh object would otherwise skip keys it
  // already found in an earlier reply.
  foundAccessToken_ = foundExpires_ = foundRefreshToken_ = false;
  auto module = std::make_shared<GXAuthorization>();
  module->setStrategy(authorization_->strategy());
  module->setRefreshUrl(authorization_->refreshUrl());
  module->setRefreshPayload(authorization_->refreshPayload());
  module->setRefreshHeaders(authorization_->refreshHeaders());
  module->setExpires(authorization_->expires());
  // A server that answers only a new access token means the refresh token
  // stays valid; dropping it would make the next refresh send an empty one.
  module->setRefreshToken(authorization_->refreshToken());
  applyResponseData(*module, reply);
  // A refresh token or expiry found without an access token is dropped along with the new module,
  // and the configuration keeps its current authorization.
  if (foundAccessToken_) {
    std::shared_ptr<const GXAuthorization> stored = module;
    GXConfig::sharedInstance().updateWithBlock(
        [&](GXConfigBuilder& builder) { builder.setAuthorization(stored); });
    return GXAuthorizationEvent(reply, status);
  }
  const std::string message = fmt::format(
      "Failed to find an attribute:  foundAccessToken: {}, foundRefreshToken: {}, foundExpires: {}",
      foundAccessToken_ ? 1 : 0, foundRefreshToken_ ? 1 : 0, foundExpires_ ? 1 : 0);
  GXLogWarn("🔑 {}", message);
  return GXAuthorizationEvent(refreshError(message), status);
}

void GXAuthorizationRefresh::applyResponseData(GXAuthorization& target,
                                               const platform::Dictionary& data, int depth) {
  // The top object is depth 0, so an object nested 16 levels below the top is never searched.
  if (!data.is_object() || depth >= kMaxSearchDepth) {
    return;
  }
  // A nested object is searched where it occurs in the iteration, before its later siblings. Once
  // a slot's flag is set, later matches for that slot are ignored, so the first hit in this walk
  // wins.
  for (const auto& [key, value] : data.items()) {
    if (value.is_object()) {
      applyResponseData(target, value, depth + 1);
      continue;
    }
    if (value.is_array() || value.is_null()) {
      continue;
    }
    // Only text is a token: a flag such as "authenticated": true or
    // "renewable": true under a token-like key would otherwise be stored as
    // the token "true".
    const bool usableToken =
        value.is_string() && !holdsLineBreakOrNul(value.get_ref<const std::string&>());
    if (!foundAccessToken_ && keyMatches(key, accessRE()) && usableToken) {
      target.setAccessToken(value.get<std::string>());
      foundAccessToken_ = true;
      GXLogDebug("🔑 Found accessToken");
    } else if (!foundRefreshToken_ && keyMatches(key, refreshRenewRE()) && usableToken) {
      target.setRefreshToken(value.get<std::string>());
      foundRefreshToken_ = true;
      GXLogDebug("🔑 Found refreshToken");
    } else if (!foundExpires_ && keyMatches(key, expiresRE())) {
      double seconds = 0;
      if (value.is_number()) {
        seconds = std::trunc(value.get<double>());
      } else if (value.is_string()) {
        try {
          seconds = static_cast<double>(std::stoll(value.get<std::string>()));
        } catch (const std::exception&) {
          seconds = 0;
        }
      }
      target.setExpires(seconds);
      foundExpires_ = true;
      GXLogDebug("🔑 Found expires");
    }
  }
}

}  // namespace gx
