#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
// A named time zone from the system's zone database ("Europe/Berlin", "UTC"): the offset from
// UTC at any instant, safe from any thread once loaded. Right through the year 2998 only: GLib
// expands each zone's closing rule (past a zone file's last transition, 2037) no further, so no
// daylight-saving period begins from 2999 on, although the calendar takes years up to 9999.
class TimeZone {
 public:
  // UTC.
  TimeZone();

  // Loads the zone; empty when the name is unknown, names no zone file of the zone database
  // (such as "leapseconds", refused before GLib reads it) or its data is unreadable.
  static std::optional<TimeZone> named(const std::string& name);
  // A zone at a fixed offset east of UTC, named like "GMT+0100".
  static TimeZone fixed(int32_t secondsEast);

  const std::string& name() const { return name_; }
  // Seconds east of UTC at `unixSeconds`.
  int32_t offsetAt(double unixSeconds) const;
  // True when daylight-saving time is in force at `unixSeconds`.
  bool isDaylightSavingAt(double unixSeconds) const;

 private:
  struct Rules;

  std::string name_;
  std::shared_ptr<const Rules> rules_;
};

}  // namespace platform
