/*
 * Builds one location record from a platform fix and writes it out as JSON. The constructors
 * snapshot the config's odometer and moving flag, then `capture` copies and rounds the fix and
 * samples the battery, the motion activity and the configured extras as they stand at that moment.
 * `applyType` then merges the caller's extras and sets the event name. `toJson` either writes
 * `toDictionary` directly or, when a template is configured, renders it through GXTemplate from
 * string maps, re-parses the result and overlays the extras. Template and encoding failures are
 * logged, and in debug mode a template failure also raises an alert.
 */
#include "GXLocationManager/Location/GXLocation.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Location/GXMotionActivitySource.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/DateFormatter.hpp"
#include "GXLocationManager/Util/NumberText.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/UI/Application.hpp"

namespace gx {

using platform::Dictionary;

namespace {

constexpr const char* kTemplateAlertTitle = "Tk Template Error";
// Passed to GXLog::playSound when a template fails in debug mode.
constexpr uint32_t kTemplateErrorSound = 1006;

// A float as the double its shortest decimal text names, so 0.13f reads 0.13
// in JSON rather than 0.12999999523162842.
double floatAsDecimal(float value) {
  // NaN and infinities are handed back unchanged, with no text round trip.
  if (!std::isfinite(value)) {
    return value;
  }
  char buffer[32];
  // to_chars with no format writes the shortest text that reads back as the same float. Parsing
  // that text as a double gives, for example, 0.13 for 0.13f. If parsing fails, `result` keeps the
  // plainly widened value.
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double result = value;
  std::from_chars(buffer, written.ptr, result);
  return result;
}

// The same shortest text is used directly as template text, so 0.5f becomes "0.5".
std::string floatText(float value) {
  char buffer[32];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

// Booleans spliced into templates as the JSON literals.
const char* boolText(bool value) {
  return value ? "true" : "false";
}

// True when `value` holds a number JSON cannot write.
std::string textOf(const Dictionary& value) {
  // A string yields its raw text without quotes and null yields "". Anything else becomes compact
  // JSON with bad UTF-8 replaced, so the number 3 yields "3".
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_null()) {
    return "";
  }
  return value.dump(-1, ' ', false, Dictionary::error_handler_t::replace);
}

}  // namespace

// Every record gets a fresh UUID. The odometer is kept to one decimal, so 1234.56 becomes 1234.6.
GXLocation::GXLocation() : uuid_(platform::Uuid::make()) {
  GXConfig& config = GXConfig::sharedInstance();
  odometer_ = roundTo(config.odometer(), 1);
  isMoving_ = config.isMoving();
}

GXLocation::GXLocation(const platform::LocationFix& fix) : GXLocation() {
  capture(fix);
}

GXLocation::GXLocation(const platform::LocationFix& fix, int32_t type,
                       std::optional<Dictionary> extras)
    : GXLocation(fix) {
  // Runs after `capture`, so the caller's extras merge over the configured extras that `capture`
  // set.
  applyType(type, std::move(extras));
}

bool GXLocation::isWellFormed(const platform::LocationFix& fix) {
  // The timestamp must also be one DateFormatter can render, since `capture` formats it.
  return std::isfinite(fix.latitude) && std::isfinite(fix.longitude) &&
         std::isfinite(fix.horizontalAccuracy) && DateFormatter::holds(fix.timestamp);
}

int64_t GXLocation::wholeMilliseconds(double milliseconds) {
  // 2^63 is exact as a double. Values at or above it, and NaN, saturate to the maximum, and values
  // at or below -2^63 saturate to the minimum. Anything between truncates toward zero, so 1500.9
  // becomes 1500.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(milliseconds) || milliseconds >= kLimit) {
    return std::numeric_limits<int64_t>::max();
  }
  if (milliseconds <= -kLimit) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(milliseconds);
}

int64_t GXLocation::ageMilliseconds(const platform::LocationFix& fix, double now) {
  // A fix dated after `now` gives a negative age.
  return wholeMilliseconds((now - fix.timestamp) * 1000);
}

std::string GXLocation::describe(const std::optional<platform::LocationFix>& fix) {
  if (!fix) {
    return "(null)";
  }
  return fmt::format("<{},{}> +/- {}m speed {} course {} @ {}", fix->latitude, fix->longitude,
                     fix->horizontalAccuracy, fix->speed, fix->course, fix->timestamp);
}

std::shared_ptr<GXLocation> GXLocation::forGeofence(const platform::LocationFix& fix,
                                                    Dictionary geofence) {
  auto record = std::make_shared<GXLocation>(fix);
  // The geofence is stored before the type is set. `toDictionary` writes it only when the type is
  // geofence and an event is set, and applyType supplies that event.
  record->geofence_ = std::move(geofence);
  record->applyType(GXLocationTypeGeofence, std::nullopt);
  return record;
}

void GXLocation::capture(const platform::LocationFix& fix) {
  location_ = fix;
  latitude_ = fix.latitude;
  longitude_ = fix.longitude;
  altitude_ = roundTo(fix.altitude, 2);
  accuracy_ = roundTo(fix.horizontalAccuracy, 2);
  altitudeAccuracy_ = roundTo(fix.verticalAccuracy, 2);
  speed_ = roundTo(fix.speed, 2);
  heading_ = roundTo(fix.course, 2);
  // Optional fields that are absent become 0 for ellipsoidal altitude and -1 for the two
  // accuracies.
  ellipsoidalAltitude_ = fix.ellipsoidalAltitude ? roundTo(*fix.ellipsoidalAltitude, 2) : 0;
  speedAccuracy_ = fix.speedAccuracy ? roundTo(*fix.speedAccuracy, 2) : -1;
  headingAccuracy_ = fix.courseAccuracy ? roundTo(*fix.courseAccuracy, 2) : -1;

  timestamp_ = DateFormatter::format(fix.timestamp);
  // Measured against the shared clock at capture, so a fix 2.5 s old gets 2500 and one dated in
  // the future gets a negative age. A non-finite result becomes 0.
  double ageMs = (fix.timestamp - platform::Clock::shared().now()) * -1000.0;
  age_ = std::isfinite(ageMs) ? static_cast<int64_t>(std::trunc(ageMs)) : 0;
  if (fix.floor) {
    floor_ = *fix.floor;
  }

  // Only a non-empty object replaces the record's extras; anything else leaves them as they were.
  Dictionary configured = GXConfig::sharedInstance().extras();
  if (configured.is_object() && !configured.empty()) {
    extras_ = std::move(configured);
  }

  platform::Application& app = platform::Application::shared();
  platform::BatteryState battery = app.batteryState();
  // A full battery counts as charging.
  batteryIsCharging_ =
      battery == platform::BatteryState::Charging || battery == platform::BatteryState::Full;
  // Rounded to two decimals, then stored back as a float.
  batteryLevel_ = static_cast<float>(roundTo(static_cast<double>(app.batteryLevel()), 2));

  // Activity fields change only when a source is installed and reports a current activity.
  if (auto source = GXMotionActivitySource::installed()) {
    if (auto activity = source->currentActivity()) {
      activityType_ = activity->type;
      activityConfidence_ = activity->confidence;
    }
  }
  if (fix.isSimulatedBySoftware) {
    mock_ = *fix.isSimulatedBySoftware;
  }
}

void GXLocation::applyType(int32_t type, std::optional<Dictionary> extras) {
  // Null extras are ignored. An object merges key by key over the held extras, with the caller's
  // keys winning, so {a:1,b:2} plus {b:3} gives {a:1,b:3}. With no extras held, or with a
  // non-object, the caller's value replaces the held one.
  if (extras && !extras->is_null()) {
    if (extras_ && extras->is_object()) {
      for (auto it = extras->begin(); it != extras->end(); ++it) {
        (*extras_)[it.key()] = it.value();
      }
    } else {
      extras_ = std::move(extras);
    }
  }
  type_ = type;
  switch (type) {
    case GXLocationTypeMotionChange:
      event_ = "motionchange";
      break;
    case GXLocationTypeGeofence:
      event_ = "geofence";
      break;
    case GXLocationTypeHeartbeat:
      event_ = "heartbeat";
      break;
    // A sample sets only the flag and gets no event name. Unknown types leave the event as it was.
    case GXLocationTypeSample:
      isSample_ = true;
      break;
    default:
      break;
  }
}

double GXLocation::roundTo(double x, int decimals) {
  // For example, 3.14159 with 2 decimals becomes 314.159, which rounds to 314 and gives 3.14.
  double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

std::string GXLocation::escapeJsonText(const std::string& text) {
  // Dumps the text as a JSON string and strips the outer quotes, leaving escaped content for the
  // template's own quotes, so a"b becomes a\"b. Invalid UTF-8 is replaced.
  std::string quoted = Dictionary(text).dump(-1, ' ', false, Dictionary::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

int64_t GXLocation::uptime() {
  return GXConfig::uptime();
}

Dictionary GXLocation::getTimestampMeta() const {
  double nowMs = platform::Clock::shared().now() * 1000.0;
  double timeMs = location_.timestamp * 1000.0;
  // Milliseconds are truncated, and non-finite values become 0.
  auto toInt = [](double ms) -> int64_t {
    return std::isfinite(ms) ? static_cast<int64_t>(std::trunc(ms)) : 0;
  };
  Dictionary meta = Dictionary::object();
  meta["time"] = toInt(timeMs);
  meta["systemTime"] = toInt(nowMs);
  // The uptime is scaled by 1000 here, unlike the two times above.
  meta["systemClockElapsedRealtime"] = uptime() * 1000;
  return meta;
}

Dictionary GXLocation::toDictionary() const {
  Dictionary d = Dictionary::object();
  // `floor` is written as null when absent. `timestampMeta` depends on the config when this runs,
  // not at capture.
  d["timestamp"] = timestamp_;
  d["age"] = age_;
  d["uuid"] = uuid_;
  Dictionary coords = Dictionary::object();
  coords["latitude"] = latitude_;
  coords["longitude"] = longitude_;
  coords["speed"] = speed_;
  coords["speed_accuracy"] = speedAccuracy_;
  coords["accuracy"] = accuracy_;
  coords["altitude"] = altitude_;
  coords["ellipsoidal_altitude"] = ellipsoidalAltitude_;
  coords["altitude_accuracy"] = altitudeAccuracy_;
  coords["heading"] = heading_;
  coords["heading_accuracy"] = headingAccuracy_;
  coords["floor"] = floor_ ? Dictionary(*floor_) : Dictionary(nullptr);
  d["coords"] = std::move(coords);
  d["is_moving"] = isMoving_;
  d["odometer"] = odometer_;
  if (type_ == GXLocationTypeSample) {
    d["sample"] = true;
  }
  if (event_) {
    d["event"] = *event_;
    if (type_ == GXLocationTypeGeofence && geofence_) {
      d["geofence"] = *geofence_;
    }
  }
  if (GXConfig::sharedInstance().enableTimestampMeta()) {
    d["timestampMeta"] = getTimestampMeta();
  }
  d["battery"] =
      Dictionary{{"level", floatAsDecimal(batteryLevel_)}, {"is_charging", batteryIsCharging_}};
  d["activity"] = Dictionary{{"type", activityType_}, {"confidence", activityConfidence_}};
  if (extras_) {
    d["extras"] = *extras_;
  }
  if (mock_) {
    d["mock"] = true;
  }
  return d;
}

GXTemplate::Data GXLocation::locationTemplateData() const {
  // Every value is already JSON text: strings are escaped without their quotes, numbers go through
  // NumberText, booleans are literals, and a missing floor is "null". A missing event becomes "".
  // The reserve covers the keys written below.
  GXTemplate::Data data;
  data.reserve(32);
  data["timestamp"] = escapeJsonText(timestamp_);
  data["age"] = NumberText::format(age_);
  data["uuid"] = escapeJsonText(uuid_);
  data["latitude"] = NumberText::format(latitude_);
  data["longitude"] = NumberText::format(longitude_);
  data["speed"] = NumberText::format(speed_);
  data["speed_accuracy"] = NumberText::format(speedAccuracy_);
  data["heading"] = NumberText::format(heading_);
  data["heading_accuracy"] = NumberText::format(headingAccuracy_);
  data["accuracy"] = NumberText::format(accuracy_);
  data["altitude"] = NumberText::format(altitude_);
  data["ellipsoidal_altitude"] = NumberText::format(ellipsoidalAltitude_);
  data["altitude_accuracy"] = NumberText::format(altitudeAccuracy_);
  data["floor"] = floor_ ? NumberText::format(*floor_) : "null";
  data["is_moving"] = boolText(isMoving_);
  data["event"] = event_ ? escapeJsonText(*event_) : "";
  data["odometer"] = NumberText::format(odometer_);
  data["activity.type"] = escapeJsonText(activityType_);
  data["activity.confidence"] = NumberText::format(activityConfidence_);
  data["battery.level"] = floatText(batteryLevel_);
  data["battery.is_charging"] = boolText(batteryIsCharging_);
  data["mock"] = boolText(mock_);
  // The meta holds integers only, so writing it cannot fail.
  data["timestampMeta"] = getTimestampMeta().dump();
  return data;
}

GXTemplate::Data GXLocation::geofenceTemplateData() const {
  GXTemplate::Data data = locationTemplateData();
  // A geofence that is missing or not an object reads as empty, so each of its three entries
  // becomes "".
  Dictionary geofence = geofence_ && geofence_->is_object() ? *geofence_ : Dictionary::object();
  auto entry = [&](const char* key) {
    return geofence.contains(key) ? escapeJsonText(textOf(geofence[key])) : std::string();
  };
  data["geofence.identifier"] = entry("identifier");
  data["geofence.timestamp"] = entry("timestamp");
  data["geofence.action"] = entry("action");
  return data;
}

void GXLocation::templateError(const platform::Error& error,
                               const std::string& templateText) const {
  GXConfig& config = GXConfig::sharedInstance();
  // Any template text other than the configured location template is reported as the geofence
  // template.
  std::string name =
      templateText == config.locationTemplate() ? "locationTemplate" : "geofenceTemplate";
  std::string message = fmt::format("You have an error in your {}:\n\n\"{}\"", name, error.message);
  // The alert and sound happen only in debug mode; the error is logged either way.
  if (config.debug()) {
    GXLog::sharedInstance().alert(kTemplateAlertTitle, message);
    GXLog::sharedInstance().playSound(kTemplateErrorSound);
  }
  GXLogError("{} error: {}\n{}", name, error.message, templateText);
}

void GXLocation::handleJsonEncodingException(const std::string& reason,
                                             const Dictionary& data) const {
  GXLogError("JSON encoding exception: {}", reason);
  GXLogError("RAW DATA: {}", data.dump(-1, ' ', false, Dictionary::error_handler_t::replace));
  GXLogError("STACK: {}", "toJson");
}

std::optional<std::string> GXLocation::writeJson(const Dictionary& value,
                                                 const char* failureFormat) const {
  // The value is checked for non-finite numbers before dumping, so such a number is reported
  // instead of written.
  if (platform::holdsNonFinite(value)) {
    handleJsonEncodingException("a number JSON cannot hold (NaN or infinity)", value);
    return std::nullopt;
  }
  try {
    // Exceptions from the dump are caught and logged, with `failureFormat` as the prefix.
    return value.dump();
  } catch (const std::exception& e) {
    handleJsonEncodingException(e.what(), value);
    GXLogError("{}{}", failureFormat, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> GXLocation::toJson(platform::Error* error) const {
  GXConfig& config = GXConfig::sharedInstance();
  const bool isGeofence = type_ == GXLocationTypeGeofence;
  std::string templateText = isGeofence ? config.geofenceTemplate() : config.locationTemplate();
  // With no template configured, the record's plain dictionary is written as it is.
  if (templateText.empty()) {
    return writeJson(toDictionary(), "JSON encoding error: ");
  }

  platform::Error renderError;
  std::optional<std::string> rendered = GXTemplate().scan(
      templateText, isGeofence ? geofenceTemplateData() : locationTemplateData(), &renderError);
  if (!rendered) {
    // The render error goes to the caller only when it passed a pointer; it is reported either
    // way.
    if (error != nullptr) {
      *error = renderError;
    }
    templateError(renderError, templateText);
    return std::nullopt;
  }

  // Bounded: the result is copied and written, which recurses once per level.
  std::string reason;
  // A scalar that parses is given a reason too, so only an object or an array goes on.
  Dictionary parsed = platform::parseWithinNesting(*rendered, &reason);
  if (!parsed.is_discarded() && !parsed.is_object() && !parsed.is_array()) {
    reason = "the rendered template is neither a JSON object nor an array";
  }
  if (!reason.empty()) {
    // Parse failures are reported under the template's error domain and code.
    platform::Error parseError{GXTemplate::kErrorDomain, GXTemplate::kUnknownVariableCode,
                               fmt::format("JSON parse error: {}", reason), Dictionary::object()};
    if (error != nullptr) {
      *error = parseError;
    }
    templateError(parseError, templateText);
    return std::nullopt;
  }

  std::optional<Dictionary> geofenceExtras;
  // The geofence's own extras are used only when they are an object.
  if (isGeofence && geofence_ && geofence_->is_object() && geofence_->contains("extras") &&
      (*geofence_)["extras"].is_object()) {
    geofenceExtras = (*geofence_)["extras"];
  }

  if (parsed.is_object()) {
    // An object loses its "event" key when the record has none. Record extras are overlaid first
    // and geofence extras second, so with record {a:1} and geofence {a:2} the result holds a:2.
    if (!event_) {
      parsed.erase("event");
    }
    auto overlay = [&parsed](const Dictionary& extras) {
      if (extras.is_object()) {
        for (auto it = extras.begin(); it != extras.end(); ++it) {
          parsed[it.key()] = it.value();
        }
      }
    };
    if (extras_) {
      overlay(*extras_);
    }
    if (geofenceExtras) {
      overlay(*geofenceExtras);
    }
  } else {
    // The merge works on a copy: the record may be read by a listener on
    // another thread meanwhile, so it is never changed here.
    std::optional<Dictionary> extras = extras_;
    if (geofenceExtras) {
      if (extras && extras->is_object()) {
        for (auto it = geofenceExtras->begin(); it != geofenceExtras->end(); ++it) {
          (*extras)[it.key()] = it.value();
        }
      } else {
        // When the record's extras are missing or not an object, the geofence's extras stand
        // alone. The merged result is appended as the array's last element.
        extras = geofenceExtras;
      }
    }
    if (extras) {
      GXLogWarn("Appending #extras to last index of [Array] in JSON template");
      parsed.push_back(*extras);
    }
  }
  // Writing runs through the same non-finite and exception checks as the plain path.
  return writeJson(parsed, "JSON error after appending #extras\n");
}

}  // namespace gx
