#pragma once

#include <optional>
#include <string>

namespace gx {

// An address the sync code talks to, parsed once. It answers the parts the
// upload, refresh and registration code needs, and the form of the address
// that may appear in a log or console line: user information and query are
// left out there, since servers put credentials in both. A plain value, safe
// to copy and to use from any thread.
class HttpUrl {
 public:
  // None when `text` is not an absolute URL with a scheme.
  static std::optional<HttpUrl> parse(const std::string& text);

  const std::string& text() const { return text_; }
  // Lower case; "" when there is none.
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // True for http and https with a host: the only addresses requests go to.
  bool isHttp() const;
  // Scheme, host, port and path: no user information, query or fragment.
  std::string redacted() const;

  // The host of `text`, or "" when it does not parse.
  static std::string hostOf(const std::string& text);
  // `redacted` of `text`; "<invalid url>" when it does not parse.
  static std::string redactedText(const std::string& text);
  // Whether `text` parses and `isHttp`.
  static bool isHttpText(const std::string& text);

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string port_;
  std::string path_;
};

}  // namespace gx
