#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "GXLocationManager/Location/GXTemplate.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Location/LocationFix.hpp"

namespace gx {

// Location type codes: the integer is what the stores and the pipeline keep
// and compare.
enum GXLocationType : int32_t {
  GXLocationTypeMotionChange = 0,
  GXLocationTypeTracking = 1,
  GXLocationTypeCurrentPosition = 2,
  GXLocationTypeSample = 3,
  GXLocationTypeWatchPosition = 4,
  GXLocationTypeGeofence = 5,
  GXLocationTypeHeartbeat = 6,
};

// The record of one location fix as the engine hands it on: to the location
// store (its JSON form), to the upload and to listeners (its dictionary form).
// It is built once from a platform fix together with the device and engine
// state of that moment (battery, motion activity, odometer, moving flag,
// configured extras) and never changed afterwards, so it is shared as
// std::shared_ptr<const GXLocation> and read from any thread.
//
// Construction reads the configuration, the installed motion activity source
// and the platform application's battery; it may run on any thread.
class GXLocation {
 public:
  // A record with no fix: fresh uuid, activity "unknown"/100, the configured
  // odometer and moving state, type 0.
  GXLocation();
  // The full capture of `fix`; type 0 and no event.
  explicit GXLocation(const platform::LocationFix& fix);
  // Capture, then `type` (a GXLocationType code) and `extras` laid over the
  // configured extras (given values win on equal keys).
  GXLocation(const platform::LocationFix& fix, int32_t type,
             std::optional<platform::Dictionary> extras);
  // The trigger location of a geofence event: type 5 with `geofence` (the
  // event's dictionary: "identifier", "action", "timestamp", maybe "extras").
  static std::shared_ptr<GXLocation> forGeofence(const platform::LocationFix& fix,
                                                 platform::Dictionary geofence);

  const platform::LocationFix& location() const { return location_; }
  double latitude() const { return latitude_; }
  double longitude() const { return longitude_; }
  double altitude() const { return altitude_; }
  double ellipsoidalAltitude() const { return ellipsoidalAltitude_; }
  double accuracy() const { return accuracy_; }
  double altitudeAccuracy() const { return altitudeAccuracy_; }
  double speed() const { return speed_; }
  double speedAccuracy() const { return speedAccuracy_; }
  double heading() const { return heading_; }
  double headingAccuracy() const { return headingAccuracy_; }
  std::optional<int64_t> floor() const { return floor_; }
  const std::string& uuid() const { return uuid_; }
  const std::string& timestamp() const { return timestamp_; }
  int64_t age() const { return age_; }
  int32_t type() const { return type_; }
  bool isMoving() const { return isMoving_; }
  const std::optional<platform::Dictionary>& extras() const { return extras_; }
  const std::optional<platform::Dictionary>& geofence() const { return geofence_; }
  bool batteryIsCharging() const { return batteryIsCharging_; }
  float batteryLevel() const { return batteryLevel_; }
  const std::string& activityType() const { return activityType_; }
  int64_t activityConfidence() const { return activityConfidence_; }
  bool isSample() const { return isSample_; }
  bool mock() const { return mock_; }
  double odometer() const { return odometer_; }
  const std::optional<std::string>& event() const { return event_; }

  // The dictionary form, built anew on every call.
  platform::Dictionary toDictionary() const;

  // The JSON form (compact UTF-8): the configured template rendered for this
  // record, or the dictionary form when no template is set. None on failure:
  // a template that fails to render or parse also sets `error` (when given)
  // and is reported (log; alert and sound in debug mode); a value JSON cannot
  // hold (a non-finite number, text that is not UTF-8) is logged and leaves
  // `error` alone. Never changes the record.
  std::optional<std::string> toJson(platform::Error* error = nullptr) const;

  // {"time", "systemTime", "systemClockElapsedRealtime"} in milliseconds.
  platform::Dictionary getTimestampMeta() const;
  // The flat texts a template reads. Text values are JSON-escaped (without
  // quotes: the template supplies them), so outside text cannot change the
  // shape of the rendered JSON; numbers, booleans, "null" and the
  // timestampMeta JSON are raw.
  GXTemplate::Data locationTemplateData() const;
  // The same plus "geofence.identifier", "geofence.timestamp", "geofence.action".
  GXTemplate::Data geofenceTemplateData() const;

  // Whole seconds since boot, -1 when the boot time cannot be read.
  static int64_t uptime();
  // round(x * 10^n) / 10^n, halves away from zero.
  static double roundTo(double x, int decimals);
  // `text` as the inside of a JSON string literal.
  static std::string escapeJsonText(const std::string& text);
  // A fix as log lines show it: "<lat,lng> +/- acc m speed s course c @ t";
  // "(null)" for none.
  static std::string describe(const std::optional<platform::LocationFix>& fix);
  // The numbers that place and date `fix` (latitude, longitude, horizontal
  // accuracy, timestamp) are all finite, and its date is one the record's
  // timestamp holds: a receiver measures no NaN or infinity, NaN fails every
  // comparison a gate makes, and a record of a date beyond the format would
  // not parse back. Safe from any thread.
  static bool isWellFormed(const platform::LocationFix& fix);
  // `milliseconds` as a whole number, truncated; beyond the integer's range
  // (a date no clock measures) it answers the range's end, and NaN the top,
  // since converting such a value is undefined. Safe from any thread.
  static int64_t wholeMilliseconds(double milliseconds);
  // Whole milliseconds from `fix`'s date to `now`, truncated and kept in
  // range as `wholeMilliseconds` does. Safe from any thread.
  static int64_t ageMilliseconds(const platform::LocationFix& fix, double now);

 private:
  void capture(const platform::LocationFix& fix);
  void applyType(int32_t type, std::optional<platform::Dictionary> extras);
  void templateError(const platform::Error& error, const std::string& templateText) const;
  void handleJsonEncodingException(const std::string& reason,
                                   const platform::Dictionary& data) const;
  // Compact JSON of `value`, or none (logged) when it holds what JSON cannot.
  std::optional<std::string> writeJson(const platform::Dictionary& value,
                                       const char* failureFormat) const;

  platform::LocationFix location_;
  double latitude_ = 0;
  double longitude_ = 0;
  double altitude_ = 0;
  double ellipsoidalAltitude_ = 0;
  double accuracy_ = 0;
  double altitudeAccuracy_ = 0;
  double speed_ = 0;
  double speedAccuracy_ = -1;
  double heading_ = 0;
  double headingAccuracy_ = -1;
  std::optional<int64_t> floor_;
  bool isMoving_ = false;
  bool batteryIsCharging_ = false;
  bool isSample_ = false;
  bool mock_ = false;
  std::string uuid_;
  std::string timestamp_;
  int64_t age_ = 0;
  int32_t type_ = GXLocationTypeMotionChange;
  std::optional<platform::Dictionary> extras_;
  std::optional<platform::Dictionary> geofence_;
  float batteryLevel_ = -1;
  std::string activityType_ = "unknown";
  int64_t activityConfidence_ = 100;
  double odometer_ = 0;
  std::optional<std::string> event_;
};

}  // namespace gx
