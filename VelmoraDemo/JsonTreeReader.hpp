#pragma once

#include <string_view>

#include "Platform/Foundation/Dictionary.hpp"

namespace velmora {

// Builds a JSON value from text from outside (a line the script printed, a
// record a client posted) in time linear in the text, nested at most
// `platform::kMaxNesting` levels. The insertion-ordered type's own parser
// looks every new member's name up among all the earlier ones, so one object
// of n members costs n²/2 comparisons: minutes for a few hundred thousand.
// Here a large object's names are found through a hash of them. A name given
// twice keeps its first place and its last value, as that parser keeps it.
// Parsing does not recurse, and nothing beyond the bound is built.
class JsonTreeReader {
 public:
  // A discarded value for text that does not parse or nests deeper than the
  // bound; `tooDeep` is set in the latter case.
  static platform::Dictionary read(std::string_view text, bool* tooDeep = nullptr);
};

}  // namespace velmora
