#pragma once

#include <optional>
#include <string>

namespace gx {

// The one timestamp text of records: UTC "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'",
// milliseconds truncated. Pure functions, safe from any thread.
class DateFormatter {
 public:
  // `unixSeconds`: seconds since 1970-01-01 UTC.
  static std::string format(double unixSeconds);
  // Parses the same text back; empty when it does not match the format.
  static std::optional<double> parse(const std::string& text);
};

}  // namespace gx
