#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"

namespace platform {

// The one reader of JSON text from outside the process (server replies,
// remote commands, script arguments, stored records and settings) and of the
// CBOR documents of the private files, into `Dictionary` values. Its cost is
// linear in the text: the insertion-ordered type's own parser looks every new
// member's name up among all the earlier ones, so an object of n members
// costs n²/2 comparisons, minutes for a few hundred thousand. Here an
// object's members are gathered and the object is made once it closes, a
// large one's names found through a hash of them. The value is the one the
// library's parser builds: members in the order of the text, a name given
// twice in its first place with its last value, numbers of the same kinds.
// Nothing nests deeper than `kMaxNesting`, and parsing does not recurse.
// Stateless; safe from any thread.
class JsonReader {
 public:
  // The value of `text`, or a discarded value for text that does not parse
  // or nests deeper than `kMaxNesting`, with the reason in `error` and, for
  // the latter, `tooDeep` set.
  static Dictionary read(std::string_view text, std::string* error = nullptr,
                         bool* tooDeep = nullptr);

  // True when `read` would answer a value; builds nothing.
  static bool accepts(std::string_view text);

  // An object read member by member: a member nested deeper than
  // `kMaxNesting` is left out (never built) and its name added to `refused`,
  // while the others are kept. Answers a discarded value for text that does
  // not parse, and for text that is no object yet nests too deep.
  static Dictionary readMembers(std::string_view text, std::vector<std::string>& refused);

  // `readMembers` for a CBOR document (RFC 8949, as the library writes it).
  static Dictionary readCborMembers(const std::vector<uint8_t>& bytes,
                                    std::vector<std::string>& refused);
};

}  // namespace platform
