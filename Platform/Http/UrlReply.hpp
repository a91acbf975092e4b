#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Http/HttpHeaders.hpp"

namespace platform {

// Domain of every transport error `HttpClient` reports. The value is the one
// the phone platform's URL-loading system uses, so scripts and logs see the
// errors they expect, and the codes below follow that system's numbering.
inline constexpr const char* kHttpErrorDomain = "NSURLErrorDomain";

// Codes of transport errors (`Error::code` with `kHttpErrorDomain`).
enum class HttpErrorCode : int64_t {
  Unknown = -1,
  Cancelled = -999,
  BadURL = -1000,
  TimedOut = -1001,
  UnsupportedURL = -1002,
  CannotFindHost = -1003,
  CannotConnectToHost = -1004,
  NetworkConnectionLost = -1005,
  BadServerResponse = -1011,
  DataLengthExceedsMaximum = -1103,
  SecureConnectionFailed = -1200,
  ServerCertificateUntrusted = -1202,
  // Our own: a request the client refused to send (bad method or header).
  InvalidRequest = -2001,
};

// What came back for one `UrlRequest`. A plain value.
//
// Either an HTTP reply came (`error` is none, `status` is its status, 3xx
// included since redirects are never followed) or none did (`status` is 0 and
// `error` says why: refused before sending, connection refused, timeout,
// oversize body, TLS failure, cancelled).
struct UrlReply {
  int64_t status = 0;
  HttpHeaders headers;
  std::string body;
  // The URL the reply came from; redirects are not followed, so this is the
  // request's URL in curl's normalised form. Empty when nothing was sent.
  std::string url;
  std::optional<Error> error;

  bool hasReply() const { return !error.has_value() && status > 0; }
  bool hasError(HttpErrorCode code) const {
    return error.has_value() && error->code == static_cast<int64_t>(code);
  }
};

}  // namespace platform
