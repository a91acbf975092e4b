#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Foundation/TimeZone.hpp"

namespace platform {

// A date broken into Gregorian fields in some time zone. `weekday` runs from
// 1 (Sunday) to 7 (Saturday) and is ignored when building a date.
struct DateComponents {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 5;
  // Fraction of the second, 0..1.
  double fraction = 0;
};

// The Gregorian calendar with locale "en_US" in a time zone: the device's
// zone by default (see `setDeviceTimeZone`). A value; safe from any thread.
class Calendar {
 public:
  // The Gregorian calendar in the device's current time zone.
  Calendar();
  explicit Calendar(TimeZone zone);

  const TimeZone& timeZone() const { return zone_; }
  void setTimeZone(TimeZone zone) { zone_ = std::move(zone); }

  // The fields of the instant `unixSeconds` in this calendar's zone.
  DateComponents components(double unixSeconds) const;
  // The instant of the fields in this zone. Out-of-range fields roll over
  // (month 13 is January of the next year, minute 60 the next hour). A wall
  // time skipped by a daylight-saving change is read with the offset before
  // the change; one that occurs twice answers the earlier instant. Empty when
  // a field lies beyond the years 1..9999.
  std::optional<double> date(const DateComponents& components) const;
  // Like `date`, except that a wall time skipped by a daylight-saving change
  // answers the first moment after it: the moment of the change itself.
  std::optional<double> firstValidDate(const DateComponents& components) const;
  // Midnight at the start of the day holding `unixSeconds`.
  double startOfDay(double unixSeconds) const;
  // The same wall time `days` days later (or earlier), across any
  // daylight-saving change.
  double addingDays(double unixSeconds, int days) const;

  // The device's time zone, shared by every default calendar. Starts as the
  // zone of the "TZ" environment variable when that names a known zone, else
  // UTC. Safe from any thread.
  static TimeZone deviceTimeZone();
  static void setDeviceTimeZone(TimeZone zone);
  // Test helper: back to the zone the device started with.
  static void resetDeviceTimeZoneForTesting();

 private:
  std::optional<double> resolve(const DateComponents& components, bool skipToChange) const;

  TimeZone zone_;
};

}  // namespace platform
