#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

// Dictionaries, arrays and JSON values everywhere in the program. Insertion
// order is kept: the dictionary and JSON forms of records rely on it.
using Dictionary = nlohmann::ordered_json;

// Compares by content: object members in any order, arrays in order, numbers
// by value whatever their stored kind (1 equals 1.0).
bool sameContent(const Dictionary& a, const Dictionary& b);

// True when the value, or anything inside it, is a NaN or an infinity, which
// JSON text cannot hold (the serialiser would silently write null).
bool holdsNonFinite(const Dictionary& value);

// How deep a JSON value from outside may nest ([] is one level, [[]] two):
// far beyond any real configuration, command or stored record, and far from
// the end of the stack when a value is copied or written, which recurses
// once per level. A value nested deeper is refused where it comes in.
inline constexpr size_t kMaxNesting = 100;

// True when containers inside `value` nest deeper than `levels`. Walks
// without recursion and copies nothing, so it is safe on a value of any depth.
bool nestsDeeperThan(const Dictionary& value, size_t levels = kMaxNesting);

// Why a value from outside cannot be stored as JSON text: it nests deeper
// than `kMaxNesting`, or holds a number JSON cannot carry; none when it can.
std::optional<std::string> unwritableReason(const Dictionary& value);

// Why a value nested deeper than `kMaxNesting` is refused, as every refusal
// words it.
std::string tooDeepReason();

// JSON text from outside, read by `JsonReader::read`: nested at most
// `kMaxNesting` levels, in time linear in the text. Answers a discarded value
// for text that does not parse or nests deeper, with the reason in `error`
// and, for the latter, `tooDeep` set.
Dictionary parseWithinNesting(std::string_view text, std::string* error = nullptr,
                              bool* tooDeep = nullptr);

// A JSON object read member by member by `JsonReader::readMembers`: a member
// nested deeper than `kMaxNesting` is left out (never built) and its name
// added to `refused`, while the others are kept. Answers a discarded value
// for text that does not parse, and for text that is no object yet nests too
// deep.
Dictionary parseMembersWithinNesting(std::string_view text, std::vector<std::string>& refused);

}  // namespace platform
