#include "GXLocationManager/Util/DateFormatter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/Foundation/CivilDays.hpp"

namespace gx {

bool DateFormatter::holds(double unixSeconds) {
  return unixSeconds >= kEarliest && unixSeconds <= kLatest;
}

std::string DateFormatter::format(double unixSeconds) {
  if (!std::isfinite(unixSeconds)) {
    unixSeconds = 0;
  }
  // Beyond the range the year takes more than four digits and the day's
  // milliseconds overflow: such a text would not parse back.
  unixSeconds = std::clamp(unixSeconds, kEarliest, kLatest);
  // Milliseconds are truncated, but a moment such as 0.003 s is stored as
  // 0.00299999... and would floor one millisecond short; the nudge, far below a
  // millisecond, keeps such values on the millisecond they were written as.
  auto totalMillis = static_cast<int64_t>(std::floor(unixSeconds * 1000.0 + 1e-6));
  int64_t days =
      totalMillis >= 0 ? totalMillis / 86400000 : -((-totalMillis + 86399999) / 86400000);
  int64_t millisOfDay = totalMillis - days * 86400000;
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  platform::CivilDays::toCivil(days, y, m, d);
  int hh = static_cast<int>(millisOfDay / 3600000);
  int mm = static_cast<int>(millisOfDay / 60000 % 60);
  int ss = static_cast<int>(millisOfDay / 1000 % 60);
  int ms = static_cast<int>(millisOfDay % 1000);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(y), m, d, hh, mm, ss, ms);
  return buffer;
}

std::optional<double> DateFormatter::parse(const std::string& text) {
  // Exact shape only: digits where digits belong, the separators in place.
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != sizeof kShape - 1) {
    return std::nullopt;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  auto field = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) {
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  int y = field(0, 4);
  auto m = static_cast<unsigned>(field(5, 2));
  auto d = static_cast<unsigned>(field(8, 2));
  int hh = field(11, 2);
  int mm = field(14, 2);
  int ss = field(17, 2);
  int ms = field(20, 3);
  if (m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 59) {
    return std::nullopt;
  }
  int64_t days = platform::CivilDays::fromCivil(y, m, d);
  // Reject impossible dates such as February 31 instead of rolling them over.
  int64_t backYear = 0;
  unsigned backMonth = 0;
  unsigned backDay = 0;
  platform::CivilDays::toCivil(days, backYear, backMonth, backDay);
  if (backYear != y || backMonth != m || backDay != d) {
    return std::nullopt;
  }
  return static_cast<double>(days) * 86400.0 + hh * 3600.0 + mm * 60.0 + ss + ms / 1000.0;
}

}  // namespace gx
