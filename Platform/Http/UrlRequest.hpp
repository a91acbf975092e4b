#pragma once

#include <string>

#include "Platform/Http/HttpHeaders.hpp"

namespace platform {

// One HTTP request as `HttpClient` sends it. A plain value.
//
// The client adds "Content-Length" from `body` itself (a caller's
// "Content-Length" or "Expect" header is ignored) and refuses the request
// before any I/O when a header name or value holds CR, LF or NUL, or when the
// URL is not http or https.
struct UrlRequest {
  // An HTTP token such as "GET", "POST", "PUT", "PATCH", "OPTIONS", "DELETE".
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Raw bytes. Sent with every method but HEAD; with GET only when not empty.
  std::string body;
  // Limit for the whole exchange, connection included. Zero, negative or not
  // finite means 60 s (see `HttpClient::effectiveTimeout`).
  double timeoutSeconds = 60.0;
};

}  // namespace platform
