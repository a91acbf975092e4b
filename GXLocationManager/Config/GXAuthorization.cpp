/*
 * Reads, holds and writes the authorization module. The dictionary constructor checks each member
 * through valueFromDictionary and picks the refresh headers by strategy. authorizationHeader and
 * apply put the access token on upload requests. toDictionary, settingsDictionary and isEqual give
 * the module's archived, redacted and compared forms. Redaction shortens both tokens with
 * redactSecret, and redactLiterals shortens every text in the refresh payload and headers except
 * those that carry a token placeholder.
 */
#include "GXLocationManager/Config/GXAuthorization.hpp"

#include <algorithm>
#include <cctype>

namespace gx {

namespace {

// Strings of different length are unequal at once; otherwise each byte is compared after tolower,
// so "jwt" equals "JWT" and only single-byte letters fold.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Payload and header values are often literal credentials (a client secret,
// an API key); only the placeholder texts are safe to show as they are.
platform::Dictionary redactLiterals(const platform::Dictionary& members) {
  // Works on a copy, so the module's own payload or headers never change; only text members are
  // rewritten, and numbers or nested objects are kept as they are.
  platform::Dictionary out = members;
  for (auto& [name, value] : out.items()) {
    (void)name;
    if (!value.is_string()) {
      continue;
    }
    const std::string& text = value.get_ref<const std::string&>();
    // A text holding a placeholder is a template, not a credential: "Bearer {accessToken}" is kept
    // whole, while "my-client-secret" becomes "my-cl<redacted>".
    if (text.find("{accessToken}") != std::string::npos ||
        text.find("{refreshToken}") != std::string::npos) {
      continue;
    }
    value = GXAuthorization::redactSecret(text);
  }
  return out;
}

}  // namespace

GXAuthorization::GXAuthorization() = default;

GXAuthorization::GXAuthorization(const platform::Dictionary& dictionary) {
  // A non-object leaves every member at its default, and that includes the empty refresh headers,
  // because the header defaulting below is skipped too.
  if (!dictionary.is_object()) {
    return;
  }
  auto readString = [&](const char* key, std::string& field) {
    if (dictionary.contains(key)) {
      field = valueFromDictionary(dictionary, key, ConfigType::String, "").get<std::string>();
    }
  };
  readString(kStrategy, strategy_);
  readString(kAccessToken, accessToken_);
  readString(kRefreshToken, refreshToken_);
  readString(kRefreshUrl, refreshUrl_);
  if (dictionary.contains(kRefreshPayload)) {
    refreshPayload_ = valueFromDictionary(dictionary, kRefreshPayload, ConfigType::Dictionary,
                                          platform::Dictionary::object());
  }
  // An explicit refreshHeaders member wins even when it is empty, and a value that is not an
  // object becomes empty. Only a missing member brings the strategy-based default, whose
  // {accessToken} buildRequest later fills in.
  if (dictionary.contains(kRefreshHeaders)) {
    refreshHeaders_ = valueFromDictionary(dictionary, kRefreshHeaders, ConfigType::Dictionary,
                                          platform::Dictionary::object());
  } else if (equalsIgnoringCase(strategy_, "JWT")) {
    refreshHeaders_ = {{"Authorization", "Bearer {accessToken}"}};
  } else {
    refreshHeaders_ = {{"Authorization", "{accessToken}"}};
  }
  if (dictionary.contains(kExpires)) {
    expires_ = valueFromDictionary(dictionary, kExpires, ConfigType::Double, -1).get<double>();
  }
}

std::shared_ptr<const GXAuthorization> GXAuthorization::createWithDictionary(
    const platform::Dictionary& dictionary) {
  return std::make_shared<const GXAuthorization>(dictionary);
}

bool GXAuthorization::isNumeric(const platform::Dictionary& value) {
  return value.is_number();
}

std::string GXAuthorization::redactSecret(const std::string& secret) {
  // Five characters or fewer come back whole: "abcde" stays "abcde", while "abcdef" becomes
  // "abcde<redacted>".
  if (secret.size() <= 5) {
    return secret;
  }
  return secret.substr(0, 5) + "<redacted>";
}

void GXAuthorization::setRefreshPayload(platform::Dictionary value) {
  // Null, an array or any other non-object becomes an empty object, so the items() loops over
  // payload and headers find no members.
  refreshPayload_ = value.is_object() ? std::move(value) : platform::Dictionary::object();
}

void GXAuthorization::setRefreshHeaders(platform::Dictionary value) {
  refreshHeaders_ = value.is_object() ? std::move(value) : platform::Dictionary::object();
}

std::optional<std::string> GXAuthorization::authorizationHeader() const {
  // No token means no header at all, not an empty one, and apply then leaves the request
  // untouched.
  if (accessToken_.empty()) {
    return std::nullopt;
  }
  // With token "t1", strategy "sas" gives "t1", while "JWT" or any other strategy gives "Bearer
  // t1".
  if (equalsIgnoringCase(strategy_, "SAS")) {
    return accessToken_;
  }
  return "Bearer " + accessToken_;
}

void GXAuthorization::apply(platform::UrlRequest& request) const {
  if (auto header = authorizationHeader()) {
    request.headers.set("Authorization", *header);
  }
}

// Every member goes in unredacted, tokens included. toDictionary starts from this form, and
// secretMembers names the two entries that belong in the keychain.
platform::Dictionary GXAuthorization::settingsDictionary() const {
  return platform::Dictionary{{kStrategy, strategy_},
                              {kAccessToken, accessToken_},
                              {kRefreshToken, refreshToken_},
                              {kRefreshUrl, refreshUrl_},
                              {kRefreshPayload, refreshPayload_},
                              {kRefreshHeaders, refreshHeaders_},
                              {kExpires, expires_}};
}

platform::Dictionary GXAuthorization::toDictionary(bool redact) const {
  // Without an access token the module counts as unset, so even the refresh url and payload are
  // left out.
  if (accessToken_.empty()) {
    return platform::Dictionary::object();
  }
  platform::Dictionary out = settingsDictionary();
  if (redact) {
    out[kAccessToken] = redactSecret(accessToken_);
    out[kRefreshToken] = redactSecret(refreshToken_);
    out[kRefreshPayload] = redactLiterals(refreshPayload_);
    out[kRefreshHeaders] = redactLiterals(refreshHeaders_);
  }
  return out;
}

std::vector<std::string> GXAuthorization::secretMembers() const {
  return {kAccessToken, kRefreshToken};
}

bool GXAuthorization::isEqual(const ConfigModule& other) const {
  // A plain ConfigModule or any other module kind gives false here.
  const auto* that = dynamic_cast<const GXAuthorization*>(&other);
  if (that == nullptr) {
    return false;
  }
  return accessToken_ == that->accessToken_ && refreshToken_ == that->refreshToken_ &&
         refreshUrl_ == that->refreshUrl_ && equalsIgnoringCase(strategy_, that->strategy_) &&
         platform::sameContent(refreshPayload_, that->refreshPayload_) &&
         platform::sameContent(refreshHeaders_, that->refreshHeaders_) &&
         expires_ == that->expires_;
}

}  // namespace gx
