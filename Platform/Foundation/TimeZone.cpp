#include "Platform/Foundation/TimeZone.hpp"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// Zones come from GLib, which applies each zone file's closing rule beyond
// the transitions the file lists (they stop at 2037), so a summer in 2040 or
// 2100 still reads as summer.
namespace platform {

namespace {

constexpr const char* kZoneDirectory = "/usr/share/zoneinfo/";

// The folder also holds files that are no zone ("leapseconds", "zone.tab",
// "tzdata.zi"); GLib refuses them too, but only after printing criticals on
// stderr, so only a file that starts as a zone file does ("TZif").
bool isZoneFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  char magic[4] = {};
  return file.read(magic, sizeof magic) && std::memcmp(magic, "TZif", sizeof magic) == 0;
}

// A name may only reach a file under the zone directory: GLib would also
// take an absolute path or a rule text such as "EST5EDT" as a zone.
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
  return isZoneFile(std::string(kZoneDirectory) + name);
}

gint64 wholeSeconds(double unixSeconds) {
  return static_cast<gint64>(std::floor(unixSeconds));
}

}  // namespace

// Owns one reference to an immutable GLib zone, which GLib allows to be read
// from any thread.
struct TimeZone::Rules {
  explicit Rules(GTimeZone* owned) : zone(owned) {}
  ~Rules() { g_time_zone_unref(zone); }
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  int interval(double unixSeconds) const {
    return g_time_zone_find_interval(zone, G_TIME_TYPE_UNIVERSAL, wholeSeconds(unixSeconds));
  }

  GTimeZone* zone;
};

TimeZone::TimeZone() : name_("UTC") {}

TimeZone TimeZone::fixed(int32_t secondsEast) {
  TimeZone zone;
  int32_t magnitude = std::abs(secondsEast);
  char text[16];
  std::snprintf(text, sizeof text, "GMT%c%02d%02d", secondsEast < 0 ? '-' : '+', magnitude / 3600,
                (magnitude / 60) % 60);
  zone.name_ = text;
  zone.rules_ = std::make_shared<const Rules>(g_time_zone_new_offset(secondsEast));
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
  GTimeZone* loaded = g_time_zone_new_identifier(name.c_str());
  if (loaded == nullptr) {
    return std::nullopt;
  }
  TimeZone zone;
  zone.name_ = name;
  zone.rules_ = std::make_shared<const Rules>(loaded);
  return zone;
}

int32_t TimeZone::offsetAt(double unixSeconds) const {
  if (!rules_) {
    return 0;
  }
  return g_time_zone_get_offset(rules_->zone, rules_->interval(unixSeconds));
}

bool TimeZone::isDaylightSavingAt(double unixSeconds) const {
  if (!rules_) {
    return false;
  }
  return g_time_zone_is_dst(rules_->zone, rules_->interval(unixSeconds)) != FALSE;
}

}  // namespace platform
