#pragma once

#include <cstdint>
#include <optional>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"

namespace gx {

// The outcome of one token refresh; handed to the "authorization" listeners.
// Immutable; read from any thread.
class GXAuthorizationEvent {
 public:
  // A refresh that answered `response` with HTTP `status`.
  GXAuthorizationEvent(platform::Dictionary response, int64_t status);
  // A refresh that failed; `response` is an empty dictionary.
  GXAuthorizationEvent(platform::Error error, int64_t status);

  int64_t status() const { return status_; }
  const std::optional<platform::Error>& error() const { return error_; }
  const platform::Dictionary& response() const { return response_; }

  // {"status", "success", "error" (the error's message or null), "response"
  // (null with an error)}.
  platform::Dictionary toDictionary() const;

 private:
  int64_t status_;
  std::optional<platform::Error> error_;
  platform::Dictionary response_;
};

}  // namespace gx
