#pragma once

#include <cstdint>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// The motion activity changed; handed to the "activitychange" listeners.
// Immutable; read from any thread.
class GXActivityChangeEvent {
 public:
  GXActivityChangeEvent(std::string activityName, int64_t confidence)
      : confidence_(confidence), activity_(std::move(activityName)) {}

  int64_t confidence() const { return confidence_; }
  const std::string& activity() const { return activity_; }
  // {"activity", "confidence"}.
  platform::Dictionary toDictionary() const;

 private:
  int64_t confidence_;
  std::string activity_;
};

}  // namespace gx
