#include "Platform/Foundation/TimeZone.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "Platform/Foundation/CivilDays.hpp"

// The zone files are read here, footer rule included. The distribution's
// build of the date library answers from the listed transitions alone (its
// zone files list them up to 2037, then a summer in 2040 reads as winter),
// and its POSIX-rule header does not build as C++20 with this compiler.
namespace platform {

namespace {

constexpr const char* kZoneDirectory = "/usr/share/zoneinfo/";
// Zone files are small; a larger one is not a zone file.
constexpr size_t kMaximumZoneFile = 1 << 20;

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// A name may only reach a file under the zone directory.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name.front() == '/') {
    return false;
  }
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) {
      return false;
    }
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    std::string part =
        name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

// The POSIX rule that covers times after the last listed transition.
struct PosixRule {
  enum class Kind { Month, Julian, Zero };
  struct Date {
    Kind kind = Kind::Month;
    int month = 3;
    int week = 2;
    int weekday = 0;
    int day = 0;
    int32_t time = 7200;
  };
  int32_t standardOffset = 0;
  bool hasDaylight = false;
  int32_t daylightOffset = 0;
  Date start;
  Date end;
};

struct TimeZone::Rules {
  std::vector<int64_t> transitions;
  std::vector<uint8_t> types;
  struct Type {
    int32_t offset = 0;
    bool dst = false;
  };
  std::vector<Type> typeInfo;
  std::optional<PosixRule> footer;
};

namespace {

class Cursor {
 public:
  Cursor(const std::string& data, size_t at) : data_(data), at_(at) {}
  bool has(size_t n) const { return at_ + n <= data_.size(); }
  int64_t read(size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
      value = (value << 8) | static_cast<uint8_t>(data_[at_ + i]);
    }
    at_ += bytes;
    if (bytes == 4) {
      return static_cast<int32_t>(static_cast<uint32_t>(value));
    }
    return static_cast<int64_t>(value);
  }
  void skip(size_t n) { at_ += n; }
  size_t position() const { return at_; }

 private:
  const std::string& data_;
  size_t at_;
};

// Parses "[+-]hh[:mm[:ss]]"; answers seconds.
bool parseTime(const std::string& s, size_t& i, int32_t& out) {
  int sign = 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    sign = s[i] == '-' ? -1 : 1;
    ++i;
  }
  int32_t parts[3] = {0, 0, 0};
  for (int p = 0; p < 3; ++p) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      if (p == 0) {
        return false;
      }
      break;
    }
    int32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    parts[p] = v;
    if (p < 2 && i < s.size() && s[i] == ':') {
      ++i;
    } else {
      break;
    }
  }
  out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

bool parseName(const std::string& s, size_t& i) {
  size_t start = i;
  if (i < s.size() && s[i] == '<') {
    size_t close = s.find('>', i);
    if (close == std::string::npos) {
      return false;
    }
    i = close + 1;
    return true;
  }
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) {
    ++i;
  }
  return i - start >= 3;
}

bool parseDate(const std::string& s, size_t& i, PosixRule::Date& date) {
  if (i < s.size() && s[i] == 'M') {
    ++i;
    int values[3] = {0, 0, 0};
    for (int p = 0; p < 3; ++p) {
      int v = 0;
      bool digits = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        ++i;
        digits = true;
      }
      if (!digits) {
        return false;
      }
      values[p] = v;
      if (p < 2) {
        if (i >= s.size() || s[i] != '.') {
          return false;
        }
        ++i;
      }
    }
    date.kind = PosixRule::Kind::Month;
    date.month = values[0];
    date.week = values[1];
    date.weekday = values[2];
  } else {
    date.kind = PosixRule::Kind::Zero;
    if (i < s.size() && s[i] == 'J') {
      date.kind = PosixRule::Kind::Julian;
      ++i;
    }
    int v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (!digits) {
      return false;
    }
    date.day = v;
  }
  date.time = 7200;
  if (i < s.size() && s[i] == '/') {
    ++i;
    if (!parseTime(s, i, date.time)) {
      return false;
    }
  }
  return true;
}

std::optional<PosixRule> parsePosix(const std::string& s) {
  PosixRule rule;
  size_t i = 0;
  int32_t offset = 0;
  if (!parseName(s, i) || !parseTime(s, i, offset)) {
    return std::nullopt;
  }
  rule.standardOffset = -offset;
  if (i >= s.size()) {
    return rule;
  }
  if (!parseName(s, i)) {
    return std::nullopt;
  }
  rule.hasDaylight = true;
  rule.daylightOffset = rule.standardOffset + 3600;
  if (i < s.size() && s[i] != ',') {
    if (!parseTime(s, i, offset)) {
      return std::nullopt;
    }
    rule.daylightOffset = -offset;
  }
  if (i >= s.size() || s[i] != ',') {
    // No dates: the rule of the United States is the historical default.
    rule.start = PosixRule::Date{PosixRule::Kind::Month, 3, 2, 0, 0, 7200};
    rule.end = PosixRule::Date{PosixRule::Kind::Month, 11, 1, 0, 0, 7200};
    return rule;
  }
  ++i;
  if (!parseDate(s, i, rule.start) || i >= s.size() || s[i] != ',') {
    return std::nullopt;
  }
  ++i;
  if (!parseDate(s, i, rule.end)) {
    return std::nullopt;
  }
  return rule;
}

// Seconds from the start of `year` (local time) to the rule's date and time.
int64_t ruleSeconds(const PosixRule::Date& date, int64_t year) {
  int64_t yearStart = CivilDays::fromCivil(year, 1, 1);
  int64_t day = 0;
  switch (date.kind) {
    case PosixRule::Kind::Julian: {
      // 1..365, February 29 never counted.
      day = date.day - 1;
      if (isLeap(year) && date.day >= 60) {
        day += 1;
      }
      break;
    }
    case PosixRule::Kind::Zero:
      day = date.day;
      break;
    case PosixRule::Kind::Month: {
      int64_t first = CivilDays::fromCivil(year, static_cast<unsigned>(date.month), 1);
      int64_t firstWeekday = ((first % 7) + 11) % 7;  // 1970-01-01 was a Thursday
      int64_t d = first + ((date.weekday - firstWeekday) % 7 + 7) % 7;
      static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      int monthDays = kDays[date.month - 1] + (date.month == 2 && isLeap(year) ? 1 : 0);
      d += 7 * (date.week - 1);
      while (d - first >= monthDays) {
        d -= 7;
      }
      day = d - yearStart;
      break;
    }
  }
  return day * 86400 + date.time;
}

bool posixIsDaylight(const PosixRule& rule, int64_t t) {
  if (!rule.hasDaylight) {
    return false;
  }
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilDays::toCivil(
      (t + rule.standardOffset) / 86400 - ((t + rule.standardOffset) % 86400 < 0 ? 1 : 0), year,
      month, day);
  int64_t yearStart = CivilDays::fromCivil(year, 1, 1) * 86400;
  int64_t start = yearStart + ruleSeconds(rule.start, year) - rule.standardOffset;
  int64_t end = yearStart + ruleSeconds(rule.end, year) - rule.daylightOffset;
  if (start < end) {
    return t >= start && t < end;
  }
  return !(t >= end && t < start);
}

}  // namespace

TimeZone::TimeZone() : name_("UTC") {}

TimeZone TimeZone::fixed(int32_t secondsEast) {
  TimeZone zone;
  int32_t magnitude = std::abs(secondsEast);
  char text[16];
  std::snprintf(text, sizeof text, "GMT%c%02d%02d", secondsEast < 0 ? '-' : '+', magnitude / 3600,
                (magnitude / 60) % 60);
  zone.name_ = text;
  auto rules = std::make_shared<Rules>();
  rules->typeInfo.push_back({secondsEast, false});
  zone.rules_ = std::move(rules);
  return zone;
}

std::optional<TimeZone> TimeZone::named(const std::string& name) {
  if (name == "UTC" || name == "GMT") {
    TimeZone zone;
    zone.name_ = name;
    return zone;
  }
  if (!validName(name)) {
    return std::nullopt;
  }
  std::ifstream file(std::string(kZoneDirectory) + name, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::string data;
  data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (data.size() < 44 || data.size() > kMaximumZoneFile || data.compare(0, 4, "TZif") != 0) {
    return std::nullopt;
  }
  auto readBlock = [&](size_t at, size_t timeSize, Rules& rules, size_t& end) -> bool {
    Cursor c(data, at);
    if (!c.has(44)) {
      return false;
    }
    c.skip(20);
    int64_t isutcnt = c.read(4);
    int64_t isstdcnt = c.read(4);
    int64_t leapcnt = c.read(4);
    int64_t timecnt = c.read(4);
    int64_t typecnt = c.read(4);
    int64_t charcnt = c.read(4);
    if (isutcnt < 0 || isstdcnt < 0 || leapcnt < 0 || timecnt < 0 || typecnt <= 0 || charcnt < 0 ||
        typecnt > 256) {
      return false;
    }
    size_t size = static_cast<size_t>(timecnt) * (timeSize + 1) + static_cast<size_t>(typecnt) * 6 +
                  static_cast<size_t>(charcnt) + static_cast<size_t>(leapcnt) * (timeSize + 4) +
                  static_cast<size_t>(isstdcnt + isutcnt);
    if (!c.has(size)) {
      return false;
    }
    rules.transitions.resize(static_cast<size_t>(timecnt));
    for (auto& t : rules.transitions) {
      t = c.read(timeSize);
    }
    rules.types.resize(static_cast<size_t>(timecnt));
    for (auto& type : rules.types) {
      type = static_cast<uint8_t>(c.read(1));
      if (type >= typecnt) {
        return false;
      }
    }
    rules.typeInfo.resize(static_cast<size_t>(typecnt));
    for (auto& info : rules.typeInfo) {
      info.offset = static_cast<int32_t>(c.read(4));
      info.dst = c.read(1) != 0;
      c.skip(1);
    }
    c.skip(static_cast<size_t>(charcnt) + static_cast<size_t>(leapcnt) * (timeSize + 4) +
           static_cast<size_t>(isstdcnt + isutcnt));
    end = c.position();
    return true;
  };
  auto rules = std::make_shared<Rules>();
  size_t end = 0;
  if (!readBlock(0, 4, *rules, end)) {
    return std::nullopt;
  }
  if (data[4] >= '2') {
    auto wide = std::make_shared<Rules>();
    size_t wideEnd = 0;
    if (data.compare(end, 4, "TZif") != 0 || !readBlock(end, 8, *wide, wideEnd)) {
      return std::nullopt;
    }
    if (wideEnd < data.size() && data[wideEnd] == '\n') {
      size_t close = data.find('\n', wideEnd + 1);
      if (close != std::string::npos) {
        wide->footer = parsePosix(data.substr(wideEnd + 1, close - wideEnd - 1));
      }
    }
    rules = std::move(wide);
  }
  TimeZone zone;
  zone.name_ = name;
  zone.rules_ = std::move(rules);
  return zone;
}

int32_t TimeZone::offsetAt(double unixSeconds) const {
  if (!rules_) {
    return 0;
  }
  int64_t t = static_cast<int64_t>(std::floor(unixSeconds));
  const auto& r = *rules_;
  if (r.transitions.empty() || t < r.transitions.front()) {
    if (r.transitions.empty() && r.footer) {
      return posixIsDaylight(*r.footer, t) ? r.footer->daylightOffset : r.footer->standardOffset;
    }
    for (const auto& info : r.typeInfo) {
      if (!info.dst) {
        return info.offset;
      }
    }
    return r.typeInfo.front().offset;
  }
  if (t >= r.transitions.back() && r.footer) {
    return posixIsDaylight(*r.footer, t) ? r.footer->daylightOffset : r.footer->standardOffset;
  }
  auto it = std::upper_bound(r.transitions.begin(), r.transitions.end(), t);
  size_t index = static_cast<size_t>(std::distance(r.transitions.begin(), it)) - 1;
  return r.typeInfo[r.types[index]].offset;
}

bool TimeZone::isDaylightSavingAt(double unixSeconds) const {
  if (!rules_) {
    return false;
  }
  int64_t t = static_cast<int64_t>(std::floor(unixSeconds));
  const auto& r = *rules_;
  if (r.footer && (r.transitions.empty() || t >= r.transitions.back())) {
    return posixIsDaylight(*r.footer, t);
  }
  if (r.transitions.empty() || t < r.transitions.front()) {
    return false;
  }
  auto it = std::upper_bound(r.transitions.begin(), r.transitions.end(), t);
  size_t index = static_cast<size_t>(std::distance(r.transitions.begin(), it)) - 1;
  return r.typeInfo[r.types[index]].dst;
}

}  // namespace platform
