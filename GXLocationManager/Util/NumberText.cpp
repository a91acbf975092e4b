/*
 * Formats doubles and 64-bit integers as locale-independent text with std::to_chars, after
 * handling NaN, the infinities and zero by hand.
 */
#include "GXLocationManager/Util/NumberText.hpp"

#include <charconv>
#include <cmath>

namespace gx {

std::string NumberText::format(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  // Negative zero compares equal to 0, so -0.0 also prints "0".
  if (value == 0) {
    return "0";
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string NumberText::format(int64_t value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace gx
