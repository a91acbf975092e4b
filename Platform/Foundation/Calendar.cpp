/*
 * Converts between instants (seconds since 1970, as doubles) and Gregorian wall-clock fields in a
 * zone, using CivilDays for the day arithmetic and TimeZone::offsetAt for the local offset.
 * `components` adds the offset and splits the local seconds into fields. `date` and
 * `firstValidDate` both go through `resolve`, which tries candidate offsets and keeps only those
 * the zone confirms. `startOfDay` and `addingDays` go through `components` and then back through
 * `date`. A process-wide device zone, seeded lazily from TZ and guarded by its own mutex, is
 * copied into each default-constructed calendar, so later changes to it do not reach calendars
 * that already exist.
 */
#include "Platform/Foundation/Calendar.hpp"

#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "Platform/Foundation/CivilDays.hpp"
#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

namespace {

// Rounds toward negative infinity, unlike C++'s truncating division: floorDiv(-1, 86400) is 0 - 1
// = -1, so one second before 1970 lands on day -1.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

TimeZone initialDeviceZone() {
  auto tz = Environment::shared().get("TZ");
  if (tz) {
    std::string name = *tz;
    // A leading ':' is dropped before the lookup, so ":X" and "X" name the same zone; an unknown
    // or empty name falls back to a default-constructed zone.
    if (!name.empty() && name.front() == ':') {
      name.erase(0, 1);
    }
    if (auto zone = TimeZone::named(name)) {
      return *zone;
    }
  }
  return TimeZone();
}

struct DeviceZone {
  platform::Mutex mutex;
  // Seeded when the singleton is first built, that is, on the first use of the device zone.
  TimeZone zone GUARDED_BY(mutex) = initialDeviceZone();
};

DeviceZone& deviceZone() {
  return platform::LeakedSingleton<DeviceZone>::instance();
}

}  // namespace

Calendar::Calendar() : zone_(deviceTimeZone()) {}

Calendar::Calendar(TimeZone zone) : zone_(std::move(zone)) {}

DateComponents Calendar::components(double unixSeconds) const {
  double local = unixSeconds + zone_.offsetAt(unixSeconds);
  double whole = std::floor(local);
  auto seconds = static_cast<int64_t>(whole);
  // With local = -1, days is -1 and ofDay is 86399, giving 1969-12-31 23:59:59; ofDay always lies
  // in 0..86399.
  int64_t days = floorDiv(seconds, 86400);
  int64_t ofDay = seconds - days * 86400;
  DateComponents c;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilDays::toCivil(days, year, month, day);
  c.year = static_cast<int>(year);
  c.month = static_cast<int>(month);
  c.day = static_cast<int>(day);
  c.hour = static_cast<int>(ofDay / 3600);
  c.minute = static_cast<int>((ofDay / 60) % 60);
  c.second = static_cast<int>(ofDay % 60);
  // fraction lies in [0, 1) because whole is the floor of local. In the weekday step, days % 7 can
  // be negative, and adding 11 keeps the sum positive: days -1 gives (-1 + 11) % 7 + 1 = 4.
  c.fraction = local - whole;
  // 1970-01-01 was a Thursday (weekday 5).
  c.weekday = static_cast<int>(((days % 7) + 11) % 7) + 1;
  return c;
}

std::optional<double> Calendar::date(const DateComponents& c) const {
  return resolve(c, false);
}

std::optional<double> Calendar::firstValidDate(const DateComponents& c) const {
  return resolve(c, true);
}

std::optional<double> Calendar::resolve(const DateComponents& c, bool skipToChange) const {
  int64_t month0 = static_cast<int64_t>(c.month) - 1;
  // Months are normalised first: month 13 gives month0 12, year + 1 and month 1, while month 0
  // gives year - 1 and month 12. Days, hours and minutes past their range simply add on, since
  // they are summed as seconds.
  int64_t year = c.year + floorDiv(month0, 12);
  int64_t month = month0 - floorDiv(month0, 12) * 12 + 1;
  if (year < 1 || year > 9999) {
    return std::nullopt;
  }
  int64_t days = CivilDays::fromCivil(year, static_cast<unsigned>(month), 1) + (c.day - 1);
  double local = static_cast<double>(days) * 86400 + static_cast<double>(c.hour) * 3600 +
                 static_cast<double>(c.minute) * 60 + c.second + c.fraction;
  // Local seconds are treated as UTC to sample the offsets a day either side and at the time
  // itself; the set drops repeats. A candidate is kept only when the zone's offset at the
  // resulting instant matches the offset tried. For a repeated wall time, the smaller of the two
  // valid instants wins.
  std::set<int32_t> offsets = {zone_.offsetAt(local - 86400), zone_.offsetAt(local),
                               zone_.offsetAt(local + 86400)};
  std::optional<double> best;
  for (int32_t offset : offsets) {
    double t = local - offset;
    if (zone_.offsetAt(t) == offset && (!best || t < *best)) {
      best = t;
    }
  }
  if (best) {
    return best;
  }
  // A wall time the clocks skipped. With the offset before the change it
  // reads as a moment after the change, with the one after as a moment
  // before it.
  const int32_t offsetBefore = zone_.offsetAt(local - 86400);
  const double after = local - offsetBefore;
  if (!skipToChange) {
    return after;
  }
  // Changes fall on whole seconds: bisect for the first second past it.
  auto earlier = static_cast<int64_t>(std::floor(local - zone_.offsetAt(local + 86400)));
  auto later = static_cast<int64_t>(std::ceil(after));
  while (later - earlier > 1) {
    const int64_t middle = earlier + (later - earlier) / 2;
    if (zone_.offsetAt(static_cast<double>(middle)) == offsetBefore) {
      earlier = middle;
    } else {
      later = middle;
    }
  }
  return static_cast<double>(later);
}

double Calendar::startOfDay(double unixSeconds) const {
  DateComponents c = components(unixSeconds);
  c.hour = 0;
  c.minute = 0;
  c.second = 0;
  c.fraction = 0;
  return date(c).value_or(unixSeconds);
}

double Calendar::addingDays(double unixSeconds, int days) const {
  DateComponents c = components(unixSeconds);
  c.day += days;
  // When the shifted date cannot be resolved, plain 24-hour days are added instead.
  return date(c).value_or(unixSeconds + days * 86400.0);
}

TimeZone Calendar::deviceTimeZone() {
  auto& device = deviceZone();
  platform::MutexLock lock(device.mutex);
  return device.zone;
}

void Calendar::setDeviceTimeZone(TimeZone zone) {
  auto& device = deviceZone();
  platform::MutexLock lock(device.mutex);
  device.zone = std::move(zone);
}

void Calendar::resetDeviceTimeZoneForTesting() {
  auto& device = deviceZone();
  // The zone is read from the environment before the device mutex is taken, so Environment's own
  // lock is never acquired while that mutex is held.
  TimeZone initial = initialDeviceZone();
  platform::MutexLock lock(device.mutex);
  device.zone = std::move(initial);
}

}  // namespace platform
