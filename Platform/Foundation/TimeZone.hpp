#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A named time zone from the system's zone database ("Europe/Berlin", "UTC"),
// answering the offset from UTC at any instant. Immutable after loading, so a
// loaded zone is safe from any thread.
class TimeZone {
 public:
  // UTC.
  TimeZone();

  // Loads the zone; empty when the name is unknown or its data is unreadable.
  // Names are checked so that they can only name a file of the zone database.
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
