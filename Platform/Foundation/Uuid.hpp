#pragma once

#include <string>

namespace platform {

// Random (version 4) UUIDs in the platform's upper-case text form,
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Safe from any thread.
class Uuid {
 public:
  static std::string make();
  // True for the 36-character hyphenated form (either case).
  static bool isValid(const std::string& text);
};

}  // namespace platform
