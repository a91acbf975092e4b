#pragma once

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

}  // namespace platform
