#pragma once

#include <string_view>

#include "Platform/Foundation/Dictionary.hpp"

namespace velmora {

// Reads the JSON of an event line the script printed, keeping only what the
// drive's summary reads of it: the data's members "sample", "uuid",
// "odometer", "action", "identifier", "isMoving" and "status", and of its
// "location" the "timestamp". A line may be megabytes long; none of the rest
// is built, so reading costs time linear in the text and no more memory than
// those members. A name given twice keeps its last value, as a tree would.
// Any thread.
class EventLineReader {
 public:
  struct Result {
    // The text is JSON, nested at most `platform::kMaxNesting` levels.
    bool parsed = false;
    bool tooDeep = false;
    // The members kept, in an object; null when the data is no object.
    platform::Dictionary kept;
  };
  static Result read(std::string_view text);
};

}  // namespace velmora
