#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// Reads values of outside dictionaries (the server's remote commands, the
// script's option dictionaries) by kind, without throwing: a value of another
// kind answers none, so the caller refuses it instead of guessing a default.
// Holds no state; safe from any thread.
class DictionaryReader {
 public:
  DictionaryReader() = delete;

  // A finite number; a boolean is not one.
  static std::optional<double> number(const platform::Dictionary& value);
  // A finite number inside the range of int32_t, its fraction dropped.
  static std::optional<int32_t> int32(const platform::Dictionary& value);
  // A boolean, or a number read as one (non-zero is true).
  static std::optional<bool> flag(const platform::Dictionary& value);
  static bool isFlag(const platform::Dictionary& value) { return flag(value).has_value(); }
  // The member `key` of `object`, or null when `object` is no dictionary or
  // has no such member. A JSON null member is answered, not skipped.
  static const platform::Dictionary* member(const platform::Dictionary& object,
                                            std::string_view key);
  // Whether `object` has the member `key` and it is the JSON null.
  static bool isNull(const platform::Dictionary& object, std::string_view key);
  // `value` as compact JSON for a log line or an error message; text that is
  // not UTF-8 is shown with replacement characters instead of throwing.
  static std::string text(const platform::Dictionary& value);
};

}  // namespace gx
