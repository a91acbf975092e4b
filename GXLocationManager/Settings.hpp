#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace gx {

// The older, self-contained settings store kept beside GXConfig: 52 settings
// described by a table of items, each held three ways at once: the decoded
// value (in the setting's own unit: seconds for `stopTimeout`, a level mask
// for `logLevel`), the value as supplied in the `config` dictionary, and the
// decoded value in its own user-defaults entry ("GXLocationManager:" + name).
// The engine reads GXConfig, not this store. One instance per process
// (`sharedInstance`), never destroyed. Safe from any thread: one lock guards
// the values and `config`; user defaults have their own.
class Settings {
 public:
  // One setting's description.
  struct Item {
    std::string name;
    // 0 string, 1 integer, 2 unsigned integer, 3 boolean, 4 double,
    // 7 dictionary, 8 array.
    int type = 0;
    // In the caller's units, before decoding.
    platform::Dictionary defaultValue;
    std::optional<double> minimumValue;
    // Empty: no decoder.
    std::string decoder;
    // Kept by `reset`.
    bool persistent = false;
    // Never changed by `load`.
    bool isProtected = false;
  };

  static constexpr const char* kConfigKey = "GXLocationManager:config";
  static constexpr const char* kLastLocationAuthorizationStatusKey =
      "lastLocationAuthorizationStatus";

  static Settings& sharedInstance();
  // Test helper playing a new process over whatever user defaults hold now.
  // Earlier instances stay alive but are no longer shared.
  static void resetForTesting();
  // The 52 items in table order, built once.
  static const std::vector<Item>& items();
  static std::vector<Item> getItems();
  // "GXLocationManager:" followed by the name.
  static std::string storageNameForProperty(const std::string& name);
  // The byte form of a dictionary in user defaults, and back (an unreadable
  // form answers an empty dictionary).
  static std::vector<uint8_t> encodeDictionary(const platform::Dictionary& dictionary);
  static platform::Dictionary decodeDictionary(const std::vector<uint8_t>& data);

  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Applies the members that name unprotected settings (others are skipped,
  // unknown names with a warning), writes `config`, then reconciles the
  // stop-detection settings.
  void load(const platform::Dictionary& dictionary) EXCLUDES(mutex_);
  // Every setting without the persistent flag back to its default.
  void reset() EXCLUDES(mutex_);
  // A copy of `config`.
  platform::Dictionary getState() const EXCLUDES(mutex_);

  // The null marker becomes the default; a number below the item's minimum
  // becomes the minimum, with a warning.
  platform::Dictionary validateValue(const platform::Dictionary& value, const Item& item) const;
  // The value in the setting's own unit; empty (with an error line) when the
  // item names a decoder that does not exist.
  std::optional<platform::Dictionary> decodeValue(const platform::Dictionary& value,
                                                  const Item& item) const;
  // Writes the entry, checks the kind (a wrong kind becomes the default, with
  // a warning) and stores the field. Answers the stored value, or empty for an
  // unknown type.
  std::optional<platform::Dictionary> setValue(const platform::Dictionary& value, const Item& item)
      EXCLUDES(mutex_);

  // Decoders.
  platform::Dictionary decodeDesiredAccuracy(const platform::Dictionary& value) const;
  platform::Dictionary decodeActivityType(const platform::Dictionary& value) const;
  platform::Dictionary decodeLogLevel(const platform::Dictionary& value) const;
  platform::Dictionary decodeActivityRecognitionInterval(const platform::Dictionary& value) const;
  platform::Dictionary decodeStopTimeout(const platform::Dictionary& value) const;
  platform::Dictionary decodeStopDetectionDelay(const platform::Dictionary& value) const;
  platform::Dictionary decodeLocationsOrderDirection(const platform::Dictionary& value) const;

  // State setters: the field, then `config` and the entry where the setting
  // has them.
  void setEnabled(bool value);
  void setSchedulerEnabled(bool value);
  void setTrackingMode(int64_t value);
  void setIsMoving(bool value);
  // YES also asks for notification permission where the platform offers it.
  void setDebug(bool value);
  void setHeartbeatEnabled(bool value);
  // No minimum here, unlike `load`.
  void setStationaryRadius(double value);
  // Stores the mask, puts the level (0..5) back into `config` and hands the
  // level to the engine log.
  void setLogLevel(uint64_t mask) EXCLUDES(mutex_);
  void setLogMaxDays(int64_t days) EXCLUDES(mutex_);
  void setOdometer(double meters) EXCLUDES(mutex_);
  // Adds `meters` (0 when the sum is negative).
  void incrementOdometer(double meters) EXCLUDES(mutex_);
  void setDisableStopDetection(bool value);
  void setPreventSuspend(bool value);

  // The last location authorization status; written as 0 first when absent.
  int32_t getLastLocationAuthorizationStatus();
  void setLastLocationAuthorizationStatus(int32_t status);

  bool isLocationTrackingMode() const { return trackingMode() == 1; }
  bool hasValidUrl() const { return !url().empty(); }
  // The timestamp (seconds since 1970) as "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" UTC.
  std::string formatDate(double unixSeconds) const;
  // The alert texts with "{locationAuthorizationRequest}" filled in.
  platform::Dictionary getLocationAuthorizationAlert() const;

  // The decoded settings.
  bool enabled() const { return boolField("enabled"); }
  double odometer() const { return doubleField("odometer"); }
  int64_t trackingMode() const { return int64Field("trackingMode"); }
  bool schedulerEnabled() const { return boolField("schedulerEnabled"); }
  double desiredAccuracy() const { return doubleField("desiredAccuracy"); }
  double distanceFilter() const { return doubleField("distanceFilter"); }
  double stationaryRadius() const { return doubleField("stationaryRadius"); }
  double locationTimeout() const { return doubleField("locationTimeout"); }
  double stopAfterElapsedMinutes() const { return doubleField("stopAfterElapsedMinutes"); }
  bool disableElasticity() const { return boolField("disableElasticity"); }
  double elasticityMultiplier() const { return doubleField("elasticityMultiplier"); }
  bool useSignificantChangesOnly() const { return boolField("useSignificantChangesOnly"); }
  std::string locationAuthorizationRequest() const {
    return stringField("locationAuthorizationRequest");
  }
  platform::Dictionary locationAuthorizationAlert() const {
    return dictionaryField("locationAuthorizationAlert");
  }
  double desiredOdometerAccuracy() const { return doubleField("desiredOdometerAccuracy"); }
  bool pausesLocationUpdatesAutomatically() const {
    return boolField("pausesLocationUpdatesAutomatically");
  }
  int64_t activityType() const { return int64Field("activityType"); }
  double stopDetectionDelay() const { return doubleField("stopDetectionDelay"); }
  double stopTimeout() const { return doubleField("stopTimeout"); }
  double activityRecognitionInterval() const { return doubleField("activityRecognitionInterval"); }
  int64_t minimumActivityRecognitionConfidence() const {
    return int64Field("minimumActivityRecognitionConfidence");
  }
  bool disableMotionActivityUpdates() const { return boolField("disableMotionActivityUpdates"); }
  bool disableStopDetection() const { return boolField("disableStopDetection"); }
  bool stopOnStationary() const { return boolField("stopOnStationary"); }
  std::string url() const { return stringField("url"); }
  std::string method() const { return stringField("method"); }
  int64_t httpTimeout() const { return int64Field("httpTimeout"); }
  platform::Dictionary params() const { return dictionaryField("params"); }
  platform::Dictionary headers() const { return dictionaryField("headers"); }
  platform::Dictionary extras() const { return dictionaryField("extras"); }
  bool autoSync() const { return boolField("autoSync"); }
  bool batchSync() const { return boolField("batchSync"); }
  int64_t maxBatchSize() const { return int64Field("maxBatchSize"); }
  int64_t autoSyncThreshold() const { return int64Field("autoSyncThreshold"); }
  std::string httpRootProperty() const { return stringField("httpRootProperty"); }
  int64_t maxDaysToPersist() const { return int64Field("maxDaysToPersist"); }
  int64_t maxRecordsToPersist() const { return int64Field("maxRecordsToPersist"); }
  std::string locationTemplate() const { return stringField("locationTemplate"); }
  std::string geofenceTemplate() const { return stringField("geofenceTemplate"); }
  std::string locationsOrderDirection() const { return stringField("locationsOrderDirection"); }
  double geofenceProximityRadius() const { return doubleField("geofenceProximityRadius"); }
  bool geofenceInitialTriggerEntry() const { return boolField("geofenceInitialTriggerEntry"); }
  bool isHeartbeatEnabled() const { return boolField("isHeartbeatEnabled"); }
  bool isMoving() const { return boolField("isMoving"); }
  bool stopOnTerminate() const { return boolField("stopOnTerminate"); }
  bool startOnBoot() const { return boolField("startOnBoot"); }
  bool preventSuspend() const { return boolField("preventSuspend"); }
  double heartbeatInterval() const { return doubleField("heartbeatInterval"); }
  platform::Dictionary schedule() const { return dictionaryField("schedule"); }
  bool debug() const { return boolField("debug"); }
  uint64_t logLevel() const { return uint64Field("logLevel"); }
  int64_t logMaxDays() const { return int64Field("logMaxDays"); }

 private:
  Settings();

  // The loading paths hold `mutex_` throughout; the `...Locked` steps
  // expect it held, so that no step takes it a second time, and the others
  // take it themselves.
  std::optional<platform::Dictionary> setValueLocked(const platform::Dictionary& value,
                                                     const Item& item) REQUIRES(mutex_);
  void applyField(const std::string& name, const platform::Dictionary& value) EXCLUDES(mutex_);
  void applyFieldLocked(const std::string& name, const platform::Dictionary& value)
      REQUIRES(mutex_);
  void setLogLevelLocked(uint64_t mask) REQUIRES(mutex_);
  void setLogMaxDaysLocked(int64_t days) REQUIRES(mutex_);
  void setOdometerLocked(double meters) REQUIRES(mutex_);
  void storeField(const std::string& name, const platform::Dictionary& value) EXCLUDES(mutex_);
  void storeFieldLocked(const std::string& name, const platform::Dictionary& value)
      REQUIRES(mutex_);
  void storeConfigLocked(const std::string& name, const platform::Dictionary& value)
      REQUIRES(mutex_);
  void persistValue(const platform::Dictionary& value, const std::string& name);
  void writeConfigArchiveLocked() REQUIRES(mutex_);
  platform::Dictionary field(const std::string& name) const EXCLUDES(mutex_);
  platform::Dictionary fieldLocked(const std::string& name) const REQUIRES(mutex_);
  std::string stringField(const std::string& name) const;
  int64_t int64Field(const std::string& name) const;
  uint64_t uint64Field(const std::string& name) const;
  bool boolField(const std::string& name) const;
  double doubleField(const std::string& name) const;
  platform::Dictionary dictionaryField(const std::string& name) const;

  mutable platform::RecursiveMutex mutex_;
  std::map<std::string, Item> settings_ GUARDED_BY(mutex_);
  std::map<std::string, platform::Dictionary> fields_ GUARDED_BY(mutex_);
  platform::Dictionary config_ GUARDED_BY(mutex_) = platform::Dictionary::object();
};

}  // namespace gx
