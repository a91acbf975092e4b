#include "GXLocationManager/Util/DateFormatter.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace gx {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

std::string DateFormatter::format(double unixSeconds) {
  if (!std::isfinite(unixSeconds)) {
    unixSeconds = 0;
  }
  auto totalMillis = static_cast<int64_t>(std::floor(unixSeconds * 1000.0 + 1e-6));
  int64_t days = totalMillis >= 0 ? totalMillis / 86400000 : -((-totalMillis + 86399999) / 86400000);
  int64_t millisOfDay = totalMillis - days * 86400000;
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(days, y, m, d);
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
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  int hh = 0;
  int mm = 0;
  int ss = 0;
  int ms = 0;
  int consumed = 0;
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d.%3dZ%n", &y, &m, &d, &hh, &mm, &ss, &ms,
                  &consumed) != 7 ||
      consumed != 24) {
    return std::nullopt;
  }
  if (m < 1 || m > 12 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60 || hh < 0 || mm < 0 ||
      ss < 0 || ms < 0) {
    return std::nullopt;
  }
  int64_t days = daysFromCivil(y, m, d);
  return static_cast<double>(days) * 86400.0 + hh * 3600.0 + mm * 60.0 + ss + ms / 1000.0;
}

}  // namespace gx
