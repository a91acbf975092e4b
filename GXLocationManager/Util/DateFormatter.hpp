#pragma once

#include <optional>
#include <string>

namespace gx {

// The one timestamp text of records: UTC "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'",
// milliseconds truncated. Pure functions, safe from any thread.
class DateFormatter {
 public:
  // The first and the last moment the four-digit year holds:
  // 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
  static constexpr double kEarliest = -62167219200.0;
  static constexpr double kLatest = 253402300799.999;

  // `unixSeconds` is finite and within kEarliest to kLatest.
  static bool holds(double unixSeconds);
  // `unixSeconds`: seconds since 1970-01-01 UTC. A finite moment the format
  // does not hold gives its nearest end, and a non-finite one the epoch, so
  // every text parses back.
  static std::string format(double unixSeconds);
  // Parses the same text back; empty when it does not match the format.
  static std::optional<double> parse(const std::string& text);
};

}  // namespace gx
