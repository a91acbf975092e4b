#include "GXLocationManager/Schedule/GXSchedule.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>
#include <utility>

#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Clock.hpp"

namespace gx {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The leading integer of `text` (spaces, a sign, digits), 0 when there is
// none; saturates instead of overflowing.
int64_t readInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int digit = text[i] - '0';
    if (value > (kMax - digit) / 10) {
      value = kMax;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// One or two digits, below `limit`.
bool readClockPart(const std::string& text, int limit, int* out) {
  if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return false;
  }
  int value = static_cast<int>(readInteger(text));
  if (value >= limit) {
    return false;
  }
  *out = value;
  return true;
}

// The date pattern checked by hand: the library's matcher recurses once per
// character of ".*" and overflows the stack on a long field. Like "." there,
// the rest of the field may hold anything but a line break.
bool matchesDatePattern(const std::string& field) {
  static constexpr std::string_view kShape = "dddd-dd-dd";
  if (field.size() < kShape.size()) {
    return false;
  }
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = field[i] >= '0' && field[i] <= '9';
    if (kShape[i] == 'd' ? !digit : field[i] != '-') {
      return false;
    }
  }
  return field.find_first_of("\r\n", kShape.size()) == std::string::npos;
}

// Without the white space around it.
std::string trimmed(const std::string& text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
}

std::string joined(const std::vector<int>& days) {
  std::string text;
  for (size_t i = 0; i < days.size(); ++i) {
    if (i > 0) {
      text += ",";
    }
    text += std::to_string(days[i]);
  }
  return text;
}

}  // namespace

GXSchedule::GXSchedule(const std::string& record, Reporter reporter)
    : record_(record), reporter_(std::move(reporter)) {
  valid_ = parse();
}

bool GXSchedule::parse() {
  std::vector<std::string> fields = split(trimmed(record_), ' ');
  if (fields.size() < 2 ||
      std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); })) {
    return false;
  }
  std::string days = fields[0];
  std::string times = fields[1];
  int onYear = 0, onMonth = 0, onDay = 0, offYear = 0, offMonth = 0, offDay = 0;

  if (days.find('-') == std::string::npos) {
    for (const std::string& element : split(days, ',')) {
      int64_t weekday = readInteger(element);
      // Anything outside 1..7 matches no weekday; keep it small all the same.
      days_.push_back(static_cast<int>(std::clamp<int64_t>(weekday, 0, 8)));
    }
  } else if (!matchesDatePattern(days)) {
    size_t dash = days.find('-');
    // Intersected with the week, so a huge range costs nothing.
    int64_t first = std::max<int64_t>(readInteger(days.substr(0, dash)), 1);
    int64_t last = std::min<int64_t>(readInteger(days.substr(dash + 1)), 7);
    for (int64_t weekday = first; weekday <= last; ++weekday) {
      days_.push_back(static_cast<int>(weekday));
    }
  } else {
    isLiteralDate_ = true;
    std::vector<std::string> on = split(days, '-');
    onYear = static_cast<int>(readInteger(on[0]));
    onMonth = static_cast<int>(readInteger(on[1]));
    onDay = static_cast<int>(readInteger(on[2]));
    offYear = onYear;
    offMonth = onMonth;
    offDay = onDay;
    if (matchesDatePattern(times)) {
      std::vector<std::string> off = split(times, '-');
      if (on.size() < 4 || off.size() < 4) {
        return false;
      }
      offYear = static_cast<int>(readInteger(off[0]));
      offMonth = static_cast<int>(readInteger(off[1]));
      offDay = static_cast<int>(readInteger(off[2]));
      times = on[3] + "-" + off[3];
    }
    for (int month : {onMonth, offMonth}) {
      if (month < 1 || month > 12) {
        return false;
      }
    }
    for (int day : {onDay, offDay}) {
      if (day < 1 || day > 31) {
        return false;
      }
    }
  }

  if (!parseTimes(times)) {
    return false;
  }
  if (isLiteralDate_) {
    if (!setMoments(onYear, onMonth, onDay, offYear, offMonth, offDay)) {
      return false;
    }
  }
  if (fields.size() > 2 && fields[2].find("geofence") != std::string::npos) {
    trackingMode_ = kTrackingModeGeofences;
  }
  return true;
}

bool GXSchedule::parseTimes(const std::string& range) {
  std::vector<std::string> parts = split(range, '-');
  if (parts.size() != 2) {
    return false;
  }
  std::vector<std::string> on = split(parts[0], ':');
  std::vector<std::string> off = split(parts[1], ':');
  return on.size() == 2 && off.size() == 2 && readClockPart(on[0], 24, &onTime_.hour) &&
         readClockPart(on[1], 60, &onTime_.minute) && readClockPart(off[0], 24, &offTime_.hour) &&
         readClockPart(off[1], 60, &offTime_.minute);
}

bool GXSchedule::setMoments(int onYear, int onMonth, int onDay, int offYear, int offMonth,
                            int offDay) {
  onTime_.year = onYear;
  onTime_.month = onMonth;
  onTime_.day = onDay;
  offTime_.year = offYear;
  offTime_.month = offMonth;
  offTime_.day = offDay;
  // A wall time the clocks skip opens (or closes) the window at the change.
  std::optional<double> on = calendar_.firstValidDate(onTime_);
  std::optional<double> off = calendar_.firstValidDate(offTime_);
  // The length as written, on a day without a clock change.
  const platform::Calendar wall{platform::TimeZone()};
  std::optional<double> wallOn = wall.date(onTime_);
  std::optional<double> wallOff = wall.date(offTime_);
  if (!on || !off || !wallOn || !wallOff) {
    return false;
  }
  double length = *wallOff - *wallOn;
  if (length <= 0) {
    length += platform::Clock::kSecondsPerDay;
  }
  onDate_ = *on;
  offDate_ = *off;
  bool moved = false;
  if (offDate_ <= onDate_) {
    platform::DateComponents nextDay = offTime_;
    nextDay.day += 1;
    offDate_ =
        calendar_.firstValidDate(nextDay).value_or(offDate_ + platform::Clock::kSecondsPerDay);
    moved = true;
  }
  // Across a clock change the moments may lie further apart than the written
  // times (a start the clocks skipped, an hour that happens twice): the window
  // still lasts no longer than written.
  if (length > 0 && offDate_ > onDate_ + length) {
    offDate_ = onDate_ + length;
    moved = true;
  }
  if (moved) {
    platform::DateComponents closing = calendar_.components(offDate_);
    offTime_.year = closing.year;
    offTime_.month = closing.month;
    offTime_.day = closing.day;
  }
  return true;
}

void GXSchedule::make(const platform::DateComponents& day) {
  if (isLiteralDate_ || !valid_) {
    return;
  }
  setMoments(day.year, day.month, day.day, day.year, day.month, day.day);
}

bool GXSchedule::isNext(double date) {
  if (!valid_) {
    return false;
  }
  if (!isLiteralDate_) {
    platform::DateComponents day = calendar_.components(date);
    make(day);
    if (!hasDay(day.weekday)) {
      return false;
    }
  }
  // Half-open like `evaluate`: at its off moment the window is over.
  return date < offDate_;
}

bool GXSchedule::makeNext(double date) {
  if (!valid_) {
    return false;
  }
  if (isLiteralDate_) {
    return date < offDate_;
  }
  // Eight days: today's window may be over, and the same weekday next week is
  // the last one to try.
  for (int days = 0; days <= kDaysAhead; ++days) {
    platform::DateComponents day = calendar_.components(calendar_.addingDays(date, days));
    if (!hasDay(day.weekday)) {
      continue;
    }
    make(day);
    if (date < offDate_) {
      return true;
    }
  }
  return false;
}

bool GXSchedule::isRunningFromDayBefore(double date) {
  if (!valid_ || isLiteralDate_) {
    return false;
  }
  platform::DateComponents dayBefore = calendar_.components(calendar_.addingDays(date, -1));
  make(dayBefore);
  return hasDay(dayBefore.weekday) && startsBefore(date) && date < offDate_;
}

void GXSchedule::evaluate() {
  double now = platform::Clock::shared().now();
  if (triggered_) {
    if (now >= offDate_) {
      trigger(false);
    }
  } else if (now >= onDate_) {
    // Open up to, not including, the off moment, where `expired` begins.
    trigger(now < offDate_);
  }
}

void GXSchedule::trigger(bool state) {
  if (hasTriggered_ && state == triggered_) {
    return;
  }
  if (state) {
    GXLogTagged(Info, Ok, "ON");
  } else {
    GXLogTagged(Info, Off, "OFF");
  }
  triggered_ = state;
  hasTriggered_ = true;
  std::shared_ptr<GXSchedule> self = weak_from_this().lock();
  if (reporter_ && self) {
    Reporter reporter = reporter_;
    reporter(self);
  }
}

bool GXSchedule::expired() const {
  return platform::Clock::shared().now() >= offDate_;
}

bool GXSchedule::hasDay(int weekday) const {
  return std::find(days_.begin(), days_.end(), weekday) != days_.end();
}

std::string GXSchedule::description() const {
  return fmt::format("GXSchedule[triggered: {}, {}:{} - {}:{}, Days:{}, trackingMode: {}]",
                     triggered_ ? 1 : 0, onTime_.hour, onTime_.minute, offTime_.hour,
                     offTime_.minute, joined(days_), trackingMode_);
}

}  // namespace gx
