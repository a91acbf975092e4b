#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "GXLocationManager/Config/GXAuthorization.hpp"
#include "GXLocationManager/GXConfigKeys.hpp"
#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// A scratch set of the 54 settings for one change of the configuration: it
// starts with every default and remembers which keys were set (its dirty
// set). `GXConfig::updateWithBlock` hands one to the caller, which sets the
// keys it wants changed; only those are applied. Belongs to the thread of the
// update that created it. The class operations are the key table's and are
// safe from any thread.
class GXConfigBuilder {
 public:
  using PropertyCallback = std::function<void(std::string_view name, ConfigType type)>;
  using DirtyCallback =
      std::function<void(std::string_view name, const ConfigValue& value, ConfigType type)>;

  // Every default, nothing dirty.
  GXConfigBuilder();
  GXConfigBuilder(const GXConfigBuilder&) = delete;
  GXConfigBuilder& operator=(const GXConfigBuilder&) = delete;

  // Writes every default into the settings without marking anything dirty.
  void applyDefaults();

  // Marks `name` dirty without changing its value, so that an update sets it
  // back to its default. Answers false (and logs) for a name that is no setting.
  bool setDirty(std::string_view name);
  void setDirty(ConfigKey key);
  bool isDirty(ConfigKey key) const;
  bool hasDirtyKeys() const { return dirty_.any(); }
  // Calls `callback` for each dirty key in declaration order (not in the order
  // the keys were set).
  void eachDirtyProperty(const DirtyCallback& callback) const;

  // The current value of a setting. A state property that is no setting
  // answers its initial value.
  const ConfigValue& value(ConfigKey key) const;
  // Sets a setting and marks it dirty, also when the value equals the old
  // one. A value of the wrong variant for the key's type, or a null module,
  // is replaced by the key's default.
  void setValue(ConfigKey key, ConfigValue value);
  // Converts a dictionary member to the key's type and sets it; a null value
  // marks the key dirty only. Answers false, leaving the key untouched, when
  // the value cannot be converted (GXConfigKeys::fromDictionaryValue).
  bool setValueFromDictionary(ConfigKey key, const platform::Dictionary& value);

  // The settings, each with a plain getter and a setter that marks it dirty.
  double desiredAccuracy() const { return doubleValue(ConfigKey::desiredAccuracy); }
  void setDesiredAccuracy(double value) { setValue(ConfigKey::desiredAccuracy, value); }
  double distanceFilter() const { return doubleValue(ConfigKey::distanceFilter); }
  void setDistanceFilter(double value) { setValue(ConfigKey::distanceFilter, value); }
  double stationaryRadius() const { return doubleValue(ConfigKey::stationaryRadius); }
  void setStationaryRadius(double value) { setValue(ConfigKey::stationaryRadius, value); }
  double locationTimeout() const { return doubleValue(ConfigKey::locationTimeout); }
  void setLocationTimeout(double value) { setValue(ConfigKey::locationTimeout, value); }
  bool useSignificantChangesOnly() const { return boolValue(ConfigKey::useSignificantChangesOnly); }
  void setUseSignificantChangesOnly(bool value) {
    setValue(ConfigKey::useSignificantChangesOnly, value);
  }
  bool pausesLocationUpdatesAutomatically() const {
    return boolValue(ConfigKey::pausesLocationUpdatesAutomatically);
  }
  void setPausesLocationUpdatesAutomatically(bool value) {
    setValue(ConfigKey::pausesLocationUpdatesAutomatically, value);
  }
  bool disableElasticity() const { return boolValue(ConfigKey::disableElasticity); }
  void setDisableElasticity(bool value) { setValue(ConfigKey::disableElasticity, value); }
  double elasticityMultiplier() const { return doubleValue(ConfigKey::elasticityMultiplier); }
  void setElasticityMultiplier(double value) { setValue(ConfigKey::elasticityMultiplier, value); }
  double stopAfterElapsedMinutes() const { return doubleValue(ConfigKey::stopAfterElapsedMinutes); }
  void setStopAfterElapsedMinutes(double value) {
    setValue(ConfigKey::stopAfterElapsedMinutes, value);
  }
  std::string locationAuthorizationRequest() const {
    return stringValue(ConfigKey::locationAuthorizationRequest);
  }
  void setLocationAuthorizationRequest(std::string value) {
    setValue(ConfigKey::locationAuthorizationRequest, ConfigValue(std::move(value)));
  }
  platform::Dictionary locationAuthorizationAlert() const {
    return dictionaryValue(ConfigKey::locationAuthorizationAlert);
  }
  void setLocationAuthorizationAlert(platform::Dictionary value) {
    setDictionary(ConfigKey::locationAuthorizationAlert, std::move(value));
  }
  bool disableLocationAuthorizationAlert() const {
    return boolValue(ConfigKey::disableLocationAuthorizationAlert);
  }
  void setDisableLocationAuthorizationAlert(bool value) {
    setValue(ConfigKey::disableLocationAuthorizationAlert, value);
  }
  double geofenceProximityRadius() const { return doubleValue(ConfigKey::geofenceProximityRadius); }
  void setGeofenceProximityRadius(double value) {
    setValue(ConfigKey::geofenceProximityRadius, value);
  }
  bool geofenceInitialTriggerEntry() const {
    return boolValue(ConfigKey::geofenceInitialTriggerEntry);
  }
  void setGeofenceInitialTriggerEntry(bool value) {
    setValue(ConfigKey::geofenceInitialTriggerEntry, value);
  }
  double desiredOdometerAccuracy() const { return doubleValue(ConfigKey::desiredOdometerAccuracy); }
  void setDesiredOdometerAccuracy(double value) {
    setValue(ConfigKey::desiredOdometerAccuracy, value);
  }
  bool enableTimestampMeta() const { return boolValue(ConfigKey::enableTimestampMeta); }
  void setEnableTimestampMeta(bool value) { setValue(ConfigKey::enableTimestampMeta, value); }
  bool showsBackgroundLocationIndicator() const {
    return boolValue(ConfigKey::showsBackgroundLocationIndicator);
  }
  void setShowsBackgroundLocationIndicator(bool value) {
    setValue(ConfigKey::showsBackgroundLocationIndicator, value);
  }
  bool isMoving() const { return boolValue(ConfigKey::isMoving); }
  void setIsMoving(bool value) { setValue(ConfigKey::isMoving, value); }
  int64_t activityType() const { return int64Value(ConfigKey::activityType); }
  void setActivityType(int64_t value) { setValue(ConfigKey::activityType, value); }
  double stopDetectionDelay() const { return doubleValue(ConfigKey::stopDetectionDelay); }
  void setStopDetectionDelay(double value) { setValue(ConfigKey::stopDetectionDelay, value); }
  double stopTimeout() const { return doubleValue(ConfigKey::stopTimeout); }
  void setStopTimeout(double value) { setValue(ConfigKey::stopTimeout, value); }
  double activityRecognitionInterval() const {
    return doubleValue(ConfigKey::activityRecognitionInterval);
  }
  void setActivityRecognitionInterval(double value) {
    setValue(ConfigKey::activityRecognitionInterval, value);
  }
  int64_t minimumActivityRecognitionConfidence() const {
    return int64Value(ConfigKey::minimumActivityRecognitionConfidence);
  }
  void setMinimumActivityRecognitionConfidence(int64_t value) {
    setValue(ConfigKey::minimumActivityRecognitionConfidence, value);
  }
  bool disableMotionActivityUpdates() const {
    return boolValue(ConfigKey::disableMotionActivityUpdates);
  }
  void setDisableMotionActivityUpdates(bool value) {
    setValue(ConfigKey::disableMotionActivityUpdates, value);
  }
  bool disableStopDetection() const { return boolValue(ConfigKey::disableStopDetection); }
  void setDisableStopDetection(bool value) { setValue(ConfigKey::disableStopDetection, value); }
  bool stopOnStationary() const { return boolValue(ConfigKey::stopOnStationary); }
  void setStopOnStationary(bool value) { setValue(ConfigKey::stopOnStationary, value); }
  std::string url() const { return stringValue(ConfigKey::url); }
  void setUrl(std::string value) { setValue(ConfigKey::url, ConfigValue(std::move(value))); }
  std::string method() const { return stringValue(ConfigKey::method); }
  void setMethod(std::string value) { setValue(ConfigKey::method, ConfigValue(std::move(value))); }
  std::string httpRootProperty() const { return stringValue(ConfigKey::httpRootProperty); }
  void setHttpRootProperty(std::string value) {
    setValue(ConfigKey::httpRootProperty, ConfigValue(std::move(value)));
  }
  platform::Dictionary params() const { return dictionaryValue(ConfigKey::params); }
  void setParams(platform::Dictionary value) { setDictionary(ConfigKey::params, std::move(value)); }
  platform::Dictionary headers() const { return dictionaryValue(ConfigKey::headers); }
  void setHeaders(platform::Dictionary value) {
    setDictionary(ConfigKey::headers, std::move(value));
  }
  platform::Dictionary extras() const { return dictionaryValue(ConfigKey::extras); }
  void setExtras(platform::Dictionary value) { setDictionary(ConfigKey::extras, std::move(value)); }
  bool autoSync() const { return boolValue(ConfigKey::autoSync); }
  void setAutoSync(bool value) { setValue(ConfigKey::autoSync, value); }
  int64_t autoSyncThreshold() const { return int64Value(ConfigKey::autoSyncThreshold); }
  void setAutoSyncThreshold(int64_t value) { setValue(ConfigKey::autoSyncThreshold, value); }
  bool batchSync() const { return boolValue(ConfigKey::batchSync); }
  void setBatchSync(bool value) { setValue(ConfigKey::batchSync, value); }
  int64_t maxBatchSize() const { return int64Value(ConfigKey::maxBatchSize); }
  void setMaxBatchSize(int64_t value) { setValue(ConfigKey::maxBatchSize, value); }
  std::string locationTemplate() const { return stringValue(ConfigKey::locationTemplate); }
  void setLocationTemplate(std::string value) {
    setValue(ConfigKey::locationTemplate, ConfigValue(std::move(value)));
  }
  std::string geofenceTemplate() const { return stringValue(ConfigKey::geofenceTemplate); }
  void setGeofenceTemplate(std::string value) {
    setValue(ConfigKey::geofenceTemplate, ConfigValue(std::move(value)));
  }
  int64_t maxDaysToPersist() const { return int64Value(ConfigKey::maxDaysToPersist); }
  void setMaxDaysToPersist(int64_t value) { setValue(ConfigKey::maxDaysToPersist, value); }
  int64_t maxRecordsToPersist() const { return int64Value(ConfigKey::maxRecordsToPersist); }
  void setMaxRecordsToPersist(int64_t value) { setValue(ConfigKey::maxRecordsToPersist, value); }
  std::string locationsOrderDirection() const {
    return stringValue(ConfigKey::locationsOrderDirection);
  }
  void setLocationsOrderDirection(std::string value) {
    setValue(ConfigKey::locationsOrderDirection, ConfigValue(std::move(value)));
  }
  int64_t httpTimeout() const { return int64Value(ConfigKey::httpTimeout); }
  void setHttpTimeout(int64_t value) { setValue(ConfigKey::httpTimeout, value); }
  int64_t persistMode() const { return int64Value(ConfigKey::persistMode); }
  void setPersistMode(int64_t value) { setValue(ConfigKey::persistMode, value); }
  bool disableAutoSyncOnCellular() const { return boolValue(ConfigKey::disableAutoSyncOnCellular); }
  void setDisableAutoSyncOnCellular(bool value) {
    setValue(ConfigKey::disableAutoSyncOnCellular, value);
  }
  std::shared_ptr<const GXAuthorization> authorization() const {
    return authorizationValue(ConfigKey::authorization);
  }
  void setAuthorization(std::shared_ptr<const GXAuthorization> value) {
    setModule(ConfigKey::authorization, std::move(value));
  }
  bool stopOnTerminate() const { return boolValue(ConfigKey::stopOnTerminate); }
  void setStopOnTerminate(bool value) { setValue(ConfigKey::stopOnTerminate, value); }
  bool startOnBoot() const { return boolValue(ConfigKey::startOnBoot); }
  void setStartOnBoot(bool value) { setValue(ConfigKey::startOnBoot, value); }
  bool preventSuspend() const { return boolValue(ConfigKey::preventSuspend); }
  void setPreventSuspend(bool value) { setValue(ConfigKey::preventSuspend, value); }
  double heartbeatInterval() const { return doubleValue(ConfigKey::heartbeatInterval); }
  void setHeartbeatInterval(double value) { setValue(ConfigKey::heartbeatInterval, value); }
  platform::Dictionary schedule() const { return dictionaryValue(ConfigKey::schedule); }
  void setSchedule(platform::Dictionary value) {
    setDictionary(ConfigKey::schedule, std::move(value));
  }
  std::string triggerActivities() const { return stringValue(ConfigKey::triggerActivities); }
  void setTriggerActivities(std::string value) {
    setValue(ConfigKey::triggerActivities, ConfigValue(std::move(value)));
  }
  bool debug() const { return boolValue(ConfigKey::debug); }
  void setDebug(bool value) { setValue(ConfigKey::debug, value); }
  int64_t logLevel() const { return int64Value(ConfigKey::logLevel); }
  void setLogLevel(int64_t value) { setValue(ConfigKey::logLevel, value); }
  int64_t logMaxDays() const { return int64Value(ConfigKey::logMaxDays); }
  void setLogMaxDays(int64_t value) { setValue(ConfigKey::logMaxDays, value); }

  // The builder's 54 settings with their type codes, in declaration order.
  static void eachProperty(const PropertyCallback& callback);
  // The type code of a property of the builder or the store; Unknown for a
  // name that is neither.
  static ConfigType getPropertyType(std::string_view name);
  static bool isEqual(const ConfigValue& a, const ConfigValue& b, ConfigType type) {
    return GXConfigKeys::isEqual(a, b, type);
  }
  // 10, 100, 1000, 3000 and -2 (after truncation) stand for themselves; every
  // other value is -1, the best accuracy.
  static double decodeDesiredAccuracy(double value);
  // "AutomotiveNavigation" 2, "Fitness" 3, "OtherNavigation" 4, "Airborne" 5,
  // anything else 1; compared ignoring case.
  static int64_t decodeActivityType(std::string_view name);

 private:
  std::string stringValue(ConfigKey key) const;
  int32_t int32Value(ConfigKey key) const;
  bool boolValue(ConfigKey key) const;
  double doubleValue(ConfigKey key) const;
  int64_t int64Value(ConfigKey key) const;
  platform::Dictionary dictionaryValue(ConfigKey key) const;
  std::shared_ptr<const GXAuthorization> authorizationValue(ConfigKey key) const;
  void setModule(ConfigKey key, std::shared_ptr<const GXAuthorization> value) {
    setValue(key, ConfigValue(ConfigModuleRef(std::move(value))));
  }
  void setDictionary(ConfigKey key, platform::Dictionary value) {
    setValue(key, ConfigValue(std::make_shared<const platform::Dictionary>(std::move(value))));
  }

  std::array<ConfigValue, GXConfigKeys::kPropertyCount> values_;
  std::bitset<GXConfigKeys::kPropertyCount> dirty_;
};

}  // namespace gx
