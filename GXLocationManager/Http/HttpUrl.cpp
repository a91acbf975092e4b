/*
 * Parses addresses with libcurl's URL API and copies the scheme (lower-cased), host, port and path
 * into plain strings, so a parsed value holds no curl handle. The static helpers parse again on
 * each call.
 */
#include "GXLocationManager/Http/HttpUrl.hpp"
#include "Platform/Foundation/AsciiText.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace gx {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  // A part the address lacks, such as a port, answers "" rather than failing the parse.
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return {};
  }
  std::string value(raw);
  curl_free(raw);
  return value;
}

}  // namespace

std::optional<HttpUrl> HttpUrl::parse(const std::string& text) {
  // `c_str` would cut the text at an embedded NUL and parse only the prefix, so such text is
  // refused outright.
  if (text.empty() || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  HttpUrl parsed;
  parsed.text_ = text;
  parsed.scheme_ = platform::asciiLowercase(part(url.get(), CURLUPART_SCHEME));
  parsed.host_ = part(url.get(), CURLUPART_HOST);
  parsed.port_ = part(url.get(), CURLUPART_PORT);
  parsed.path_ = part(url.get(), CURLUPART_PATH);
  if (parsed.scheme_.empty()) {
    return std::nullopt;
  }
  return parsed;
}

bool HttpUrl::isHttp() const {
  return (scheme_ == "http" || scheme_ == "https") && !host_.empty();
}

std::string HttpUrl::redacted() const {
  std::string out = scheme_ + "://" + host_;
  // A port appears only when the address gave one.
  if (!port_.empty()) {
    out += ":" + port_;
  }
  out += path_;
  return out;
}

std::string HttpUrl::hostOf(const std::string& text) {
  auto url = parse(text);
  return url ? url->host() : std::string();
}

std::string HttpUrl::redactedText(const std::string& text) {
  auto url = parse(text);
  return url ? url->redacted() : std::string("<invalid url>");
}

bool HttpUrl::isHttpText(const std::string& text) {
  auto url = parse(text);
  return url && url->isHttp();
}

}  // namespace gx
