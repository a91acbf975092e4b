/*
 * Reads dictionary values by kind and answers empty instead of throwing. number rejects
 * non-numbers and non-finite values, and int32 builds on it with a range check. flag accepts
 * booleans and numbers, and member and isNull look keys up only inside objects.
 */
#include "GXLocationManager/Util/DictionaryReader.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace gx {

std::optional<double> DictionaryReader::number(const platform::Dictionary& value) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  double number = value.get<double>();
  if (!std::isfinite(number)) {
    return std::nullopt;
  }
  return number;
}

std::optional<int32_t> DictionaryReader::int32(const platform::Dictionary& value) {
  std::optional<double> n = number(value);
  if (!n) {
    return std::nullopt;
  }
  // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3. 2147483647.5 truncates to 2147483647 and
  // passes, while 2147483648.0 fails.
  double whole = std::trunc(*n);
  if (whole < std::numeric_limits<int32_t>::min() || whole > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(whole);
}

std::optional<bool> DictionaryReader::flag(const platform::Dictionary& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number()) {
    // Any number other than zero is true, e.g. 0.5; both 0 and -0 read false.
    return value.get<double>() != 0;
  }
  return std::nullopt;
}

const platform::Dictionary* DictionaryReader::member(const platform::Dictionary& object,
                                                     std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool DictionaryReader::isNull(const platform::Dictionary& object, std::string_view key) {
  const platform::Dictionary* value = member(object, key);
  return value != nullptr && value->is_null();
}

std::string DictionaryReader::text(const platform::Dictionary& value) {
  // An indent of -1 gives a single line, and the replace handler substitutes U+FFFD for invalid
  // UTF-8 bytes.
  return value.dump(-1, ' ', false, platform::Dictionary::error_handler_t::replace);
}

}  // namespace gx
