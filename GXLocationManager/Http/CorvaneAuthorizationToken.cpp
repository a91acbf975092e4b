/*
 * Fetches, caches and rebuilds per-host device tokens. `cachedEntry` reads the keychain first and
 * falls back to a user-defaults entry, which it copies into the keychain. `findOrCreate` checks
 * the url and answers from that cache when it can. Otherwise it POSTs a registration built from
 * the device info and, on a 200 reply whose token has a non-empty access token, stores the token's
 * dictionary under the host key. Any other outcome reaches `failure` with the reply status and its
 * "error" text. The dictionary constructor and `toDictionary` convert the three fields to and from
 * the cache entry.
 */
#include "GXLocationManager/Http/CorvaneAuthorizationToken.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Http/HttpUrl.hpp"
#include "GXLocationManager/Util/GXDeviceInfo.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Http/HttpClient.hpp"

namespace gx {
namespace {

// The message when a reply gives no "error" text, and also the placeholder error for a reply whose
// body is empty or does not parse.
constexpr const char* kUnknownError = "UNKNOWN_ERROR";

// The message goes both into `message` and into the userInfo description key, so a reader of
// either one finds it.
platform::Error tokenError(int64_t code, const std::string& message) {
  platform::Error error;
  error.domain = CorvaneAuthorizationToken::kErrorDomain;
  error.code = code;
  error.message = message;
  error.userInfo["NSLocalizedDescriptionKey"] = message;
  return error;
}

// The cache entry of `key`: the keychain first, then a user-defaults entry
// of an older version, which moves into the keychain on the way.
std::optional<platform::Dictionary> cachedEntry(const std::string& key) {
  // Keychain text that does not parse to an object is not an error: the lookup falls through to
  // the user defaults.
  if (auto text = platform::Keychain::shared().get(key)) {
    platform::Dictionary entry = platform::parseWithinNesting(*text);
    if (entry.is_object()) {
      return entry;
    }
  }
  platform::UserDefaults& defaults = GXConfig::userDefaults();
  if (auto entry = defaults.dictionaryForKey(key)) {
    // The user-defaults entry is removed only after the keychain write succeeds, so a failed write
    // leaves it readable next time; either way the entry is returned.
    if (platform::Keychain::shared().set(key, entry->dump())) {
      defaults.removeObjectForKey(key);
    }
    return entry;
  }
  return std::nullopt;
}

}  // namespace

// A non-object leaves every field at its default: empty strings and `expires` -1. A member of the
// wrong kind is skipped on its own, and the others are still read.
CorvaneAuthorizationToken::CorvaneAuthorizationToken(const platform::Dictionary& dictionary) {
  if (!dictionary.is_object()) {
    return;
  }
  if (auto it = dictionary.find("accessToken"); it != dictionary.end() && it->is_string()) {
    accessToken_ = it->get<std::string>();
  }
  if (auto it = dictionary.find("refreshToken"); it != dictionary.end() && it->is_string()) {
    refreshToken_ = it->get<std::string>();
  }
  if (auto it = dictionary.find("expires"); it != dictionary.end() && it->is_number()) {
    // Integers are taken as they are; floats are clamped. For example, 1e19 is at least 2^63 and
    // becomes INT64_MAX, while 1700000000.9 truncates to 1700000000.
    if (!it->is_number_float()) {
      expires_ = it->get<int64_t>();
    } else {
      // Converting a double outside the integer range is undefined, and the
      // value comes from the server.
      const double value = it->get<double>();
      // 2^63 is exactly representable as a double, so any value strictly between -2^63 and 2^63
      // truncates into the int64 range.
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      expires_ = value >= kLimit    ? std::numeric_limits<int64_t>::max()
                 : value <= -kLimit ? std::numeric_limits<int64_t>::min()
                                    : static_cast<int64_t>(value);
    }
  }
}

platform::Dictionary CorvaneAuthorizationToken::toDictionary() const {
  platform::Dictionary out = platform::Dictionary::object();
  out["accessToken"] = accessToken_;
  out["refreshToken"] = refreshToken_;
  out["expires"] = expires_;
  return out;
}

// The key depends on the host only, so every url path on one host shares one cache entry.
std::string CorvaneAuthorizationToken::storageKeyForHost(const std::string& host) {
  return fmt::format("{}:{}", kStoragePrefix, host);
}

bool CorvaneAuthorizationToken::hasTokenForHost(const std::string& host) {
  const std::string key = storageKeyForHost(host);
  // A user-defaults entry counts too, because `cachedEntry` would still answer it and move it into
  // the keychain.
  return platform::Keychain::shared().has(key) || GXConfig::userDefaults().hasKey(key);
}

// Both stores are cleared, so an entry left in the user defaults cannot be migrated back into the
// keychain afterwards.
void CorvaneAuthorizationToken::destroyWithUrl(const std::string& url) {
  const std::string host = HttpUrl::hostOf(url);
  const std::string key = storageKeyForHost(host);
  platform::Keychain::shared().remove(key);
  GXConfig::userDefaults().removeObjectForKey(key);
  platform::Console::shared().print(
      fmt::format("🔑 Destroyed cached CorvaneAuthorizationToken for host {}", host));
}

void CorvaneAuthorizationToken::findOrCreate(const std::string& org, const std::string& username,
                                             const std::string& url, const std::string& framework,
                                             Success success, Failure failure) {
  // The cache key is built from the host of this full register address, which is also the host
  // `destroyWithUrl` extracts from a url it is given.
  const std::string address = fmt::format("{}/{}", url, "api/register");
  auto parsed = HttpUrl::parse(address);
  if (!parsed || !parsed->isHttp()) {
    if (failure) {
      failure(tokenError(0, "Invalid url"));
    }
    return;
  }
  const std::string host = parsed->host();
  const std::string key = storageKeyForHost(host);
  // A cache hit skips the request entirely, and `success` runs synchronously on the caller's
  // thread.
  if (auto entry = cachedEntry(key)) {
    platform::Console::shared().print(
        fmt::format("🔑 Found cached CorvaneAuthorizationToken for host {}", host));
    if (success) {
      success(CorvaneAuthorizationToken(*entry));
    }
    return;
  }

  platform::Dictionary body = GXDeviceInfo::sharedInstance().toDictionary(framework);
  // "uuid" is "<model>-<username>" and overwrites any "uuid" member the device dictionary already
  // carries.
  body["uuid"] = fmt::format("{}-{}", GXDeviceInfo::sharedInstance().model(), username);
  body["org"] = org;
  platform::UrlRequest request;
  request.method = "POST";
  request.url = address;
  request.timeoutSeconds = 60;
  request.headers.set("Content-Type", "application/json; charset=utf-8");
  // A serialization failure is reported through `failure` with code 0 instead of escaping to the
  // caller.
  try {
    request.body = body.dump();
  } catch (const std::exception& e) {
    if (failure) {
      failure(tokenError(0, e.what()));
    }
    return;
  }
  // The length is set after serialization, so it counts the bytes actually sent.
  request.headers.set("Content-Length", std::to_string(request.body.size()));

  // The closure copies the host and key and takes ownership of the callbacks, because it runs on
  // the client's thread after this function has returned.
  platform::HttpClient::shared().send(
      std::move(request), [host, key, success = std::move(success),
                           failure = std::move(failure)](const platform::UrlReply& reply) {
        if (reply.error) {
          if (failure) {
            failure(tokenError(0, reply.error->message));
          }
          return;
        }
        // Member by member: plain parsing copies a deep member once a later
        // one makes the object grow, and a copy recurses once per level.
        std::vector<std::string> tooDeep;
        // An empty body becomes a null value, which is neither an object nor discarded. So a 200
        // reply with no body takes the failure path.
        platform::Dictionary parsedBody =
            reply.body.empty() ? platform::Dictionary()
                               : platform::parseMembersWithinNesting(reply.body, tooDeep);
        if (reply.status == 200 && parsedBody.is_object()) {
          CorvaneAuthorizationToken token(parsedBody);
          // A 200 without a usable token would cache an empty credential and
          // answer it forever, so only a real token counts.
          if (!token.accessToken().empty()) {
            platform::Console::shared().print(
                fmt::format("🔑 Received CorvaneAuthorizationToken from host {}", host));
            // The stored entry is rebuilt from the token's three fields, not from the raw reply,
            // so extra reply members are not cached. The keychain write's result is not checked,
            // and `success` runs regardless.
            platform::Keychain::shared().set(key, token.toDictionary().dump());
            if (success) {
              success(token);
            }
            return;
          }
        }
        // Example: a 403 reply with {"error":"banned"} fails with code 403 and message "banned". A
        // 200 reply with {"accessToken":""} fails with code 200 and "UNKNOWN_ERROR", unless the
        // reply carries its own "error" text.
        platform::Dictionary object;
        if (reply.body.empty()) {
          object = {{"error", kUnknownError}};
        } else if (parsedBody.is_discarded()) {
          // The "status" member here is never read below: only "error" feeds the message.
          object = {{"status", reply.status}, {"error", kUnknownError}};
        } else {
          // Moved, not copied: a copy recurses once per level of nesting.
          object = std::move(parsedBody);
        }
        std::string message = kUnknownError;
        if (object.is_object()) {
          if (auto it = object.find("error"); it != object.end() && it->is_string()) {
            message = it->get<std::string>();
          }
        }
        platform::Console::shared().print(
            fmt::format("🔑 ERROR: failed to receive CorvaneAuthorizationToken from host {}: {} {}",
                        host, reply.status, message));
        if (failure) {
          failure(tokenError(reply.status, message));
        }
      });
}

}  // namespace gx
