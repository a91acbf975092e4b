/*
 * Builds a token-refresh outcome from either a reply or an error, then flattens it into a
 * dictionary whose "success" depends only on whether an error was given.
 */
#include "GXLocationManager/Util/GXAuthorizationEvent.hpp"

namespace gx {

GXAuthorizationEvent::GXAuthorizationEvent(platform::Dictionary response, int64_t status)
    : status_(status), response_(std::move(response)) {}

GXAuthorizationEvent::GXAuthorizationEvent(platform::Error error, int64_t status)
    : status_(status), error_(std::move(error)), response_(platform::Dictionary::object()) {}

platform::Dictionary GXAuthorizationEvent::toDictionary() const {
  platform::Dictionary d = platform::Dictionary::object();
  d["status"] = status_;
  // The status is not consulted, so a 401 given with a reply still reads success true.
  if (error_) {
    d["success"] = false;
    d["error"] = error_->message;
    d["response"] = nullptr;
  } else {
    d["success"] = true;
    d["error"] = nullptr;
    d["response"] = response_;
  }
  return d;
}

}  // namespace gx
