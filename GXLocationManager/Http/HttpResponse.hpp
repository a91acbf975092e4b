#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Http/UrlReply.hpp"

namespace gx {

// The classified answer to one upload post. Construction classifies: the
// status the sync rules act on (a refused redirect reads as 301, a cancelled
// authentication as 401) and the error a failed post carries. A plain value
// made on the HTTP client's thread; read it from any thread.
class HttpResponse {
 public:
  static constexpr const char* kErrorDomain = "GXHttpService";
  // Where the message of the sync errors is kept in `userInfo`.
  static constexpr const char* kUnderlyingErrorKey = "NSUnderlyingErrorKey";
  static constexpr const char* kRedirectMessage = "301/302 redirect are disallowed";

  // Classifies what the client answered. Logs the outcome; a failure with a
  // 410 also drops the test-server token cached for the configured host.
  explicit HttpResponse(const platform::UrlReply& reply);
  // A post that never reached the client; status 0.
  explicit HttpResponse(platform::Error error);

  // An error of `domain` with `message` as its message and under
  // `kUnderlyingErrorKey`.
  static platform::Error makeError(const std::string& domain, int64_t code,
                                   const std::string& message);
  // 200, 201 and 204: what an upload counts as delivered.
  static bool isSuccessStatus(int64_t status);

  const std::optional<platform::Error>& error() const { return error_; }
  const std::optional<std::string>& data() const { return data_; }
  const std::optional<platform::UrlReply>& response() const { return response_; }
  int64_t status() const { return status_; }
  // True when the server answered with a redirect, which is never followed;
  // such a reply's remote commands are not run either.
  bool isRefusedRedirect() const { return refusedRedirect_; }

  void setError(std::optional<platform::Error> error) { error_ = std::move(error); }
  void setData(std::optional<std::string> data) { data_ = std::move(data); }
  void setStatus(int64_t status) { status_ = status; }

 private:
  void handleResponse();

  std::optional<platform::Error> error_;
  std::optional<std::string> data_;
  std::optional<platform::UrlReply> response_;
  int64_t status_ = 0;
  bool refusedRedirect_ = false;
};

}  // namespace gx
