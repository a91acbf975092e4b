#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GXLocationManager/Config/GXAuthorization.hpp"
#include "GXLocationManager/GXConfigBuilder.hpp"
#include "GXLocationManager/GXConfigKeys.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {
class UserDefaults;
class Keychain;
}  // namespace platform

namespace gx {

// The engine's one configuration: the 54 settings and the engine's persistent
// state (tracking on, motion state, odometer, tracking mode, what was asked of
// the user). It survives restarts as one archive in the app's user defaults
// ("GXLocationManager:GXConfig"), the authorization tokens in the keychain.
// Changes are patches through a builder or a dictionary; only keys whose
// validated value really changes are stored and reported to the per-key
// change listeners.
//
// Threads: every getter is a lock-protected snapshot, safe from any thread.
// Every change (updates, resets, setters, `incrementOdometer`, `persist`) runs
// on the main thread: called elsewhere it hops there and returns once done.
// Listeners run on the main thread before the change returns, with no lock of
// the store held, so a listener may read and change the configuration again.
// One instance per process (`sharedInstance`), never destroyed.
class GXConfig {
 public:
  using Listener = std::function<void(const platform::Dictionary& value)>;
  using ListenerRef = std::shared_ptr<Listener>;

  static constexpr const char* kArchiveKey = "GXLocationManager:GXConfig";
  static constexpr const char* kPreviousRebootDateKey = "previousRebootDate";
  // Keychain entries of the authorization tokens: this prefix, the key name,
  // "." and the member ("GXLocationManager:GXConfig:authorization.accessToken").
  // The credential members of `headers` ("Authorization", "Proxy-Authorization",
  // "Cookie") live in one entry, this prefix and "headers", as a JSON object:
  // user defaults never hold them.
  static constexpr const char* kKeychainPrefix = "GXLocationManager:GXConfig:";

  // The store, loaded on first use from the standard user defaults and the
  // shared keychain (or created from defaults). A stored setting nested
  // deeper than `platform::kMaxNesting` takes its default, with an error.
  // Safe from any thread.
  static GXConfig& sharedInstance();
  // Test helper playing a new process: the next `sharedInstance` loads again
  // from whatever user defaults and keychain hold then. Earlier instances stay
  // alive (references to them remain valid) but are no longer shared. Call on
  // the main thread while nothing else uses the configuration.
  static void resetForTesting();
  // The app's standard user defaults, where the archive lives.
  static platform::UserDefaults& userDefaults();
  // Whole seconds since the device booted; -1 when the boot time cannot be
  // read (or reads as 0). Safe from any thread.
  static int64_t uptime();
  // The store's 62 properties with their type codes, in declaration order.
  static void eachProperty(const GXConfigBuilder::PropertyCallback& callback);

  GXConfig(const GXConfig&) = delete;
  GXConfig& operator=(const GXConfig&) = delete;

  // State properties. Setting an observed one to a different value persists
  // and then tells its listeners; the same value does nothing.
  // `didLaunchInBackground` is neither persisted at once nor reported, and is
  // back to NO in every new process.
  bool enabled() const { return boolValue(ConfigKey::enabled); }
  bool isMoving() const { return boolValue(ConfigKey::isMoving); }
  bool schedulerEnabled() const { return boolValue(ConfigKey::schedulerEnabled); }
  double odometer() const { return doubleValue(ConfigKey::odometer); }
  int64_t trackingMode() const { return int64Value(ConfigKey::trackingMode); }
  int32_t lastLocationAuthorizationStatus() const {
    return int32Value(ConfigKey::lastLocationAuthorizationStatus);
  }
  bool iOSHasWarnedLocationServicesOff() const {
    return boolValue(ConfigKey::iOSHasWarnedLocationServicesOff);
  }
  bool didRequestUpgradeLocationAuthorization() const {
    return boolValue(ConfigKey::didRequestUpgradeLocationAuthorization);
  }
  bool didLaunchInBackground() const { return boolValue(ConfigKey::didLaunchInBackground); }
  void setEnabled(bool value);
  void setIsMoving(bool value);
  void setSchedulerEnabled(bool value);
  void setOdometer(double value);
  void setTrackingMode(int64_t value);
  void setLastLocationAuthorizationStatus(int32_t value);
  void setIOSHasWarnedLocationServicesOff(bool value);
  void setDidRequestUpgradeLocationAuthorization(bool value);
  void setDidLaunchInBackground(bool value);

  // The settings (read-only but for the five setters below).
  double desiredAccuracy() const { return doubleValue(ConfigKey::desiredAccuracy); }
  double distanceFilter() const { return doubleValue(ConfigKey::distanceFilter); }
  double stationaryRadius() const { return doubleValue(ConfigKey::stationaryRadius); }
  double locationTimeout() const { return doubleValue(ConfigKey::locationTimeout); }
  bool useSignificantChangesOnly() const { return boolValue(ConfigKey::useSignificantChangesOnly); }
  bool pausesLocationUpdatesAutomatically() const {
    return boolValue(ConfigKey::pausesLocationUpdatesAutomatically);
  }
  bool disableElasticity() const { return boolValue(ConfigKey::disableElasticity); }
  double elasticityMultiplier() const { return doubleValue(ConfigKey::elasticityMultiplier); }
  double stopAfterElapsedMinutes() const { return doubleValue(ConfigKey::stopAfterElapsedMinutes); }
  std::string locationAuthorizationRequest() const {
    return stringValue(ConfigKey::locationAuthorizationRequest);
  }
  bool disableLocationAuthorizationAlert() const {
    return boolValue(ConfigKey::disableLocationAuthorizationAlert);
  }
  platform::Dictionary locationAuthorizationAlert() const {
    return dictionaryValue(ConfigKey::locationAuthorizationAlert);
  }
  double geofenceProximityRadius() const { return doubleValue(ConfigKey::geofenceProximityRadius); }
  bool geofenceInitialTriggerEntry() const {
    return boolValue(ConfigKey::geofenceInitialTriggerEntry);
  }
  double desiredOdometerAccuracy() const { return doubleValue(ConfigKey::desiredOdometerAccuracy); }
  bool enableTimestampMeta() const { return boolValue(ConfigKey::enableTimestampMeta); }
  bool showsBackgroundLocationIndicator() const {
    return boolValue(ConfigKey::showsBackgroundLocationIndicator);
  }
  int64_t activityType() const { return int64Value(ConfigKey::activityType); }
  double stopDetectionDelay() const { return doubleValue(ConfigKey::stopDetectionDelay); }
  double stopTimeout() const { return doubleValue(ConfigKey::stopTimeout); }
  double activityRecognitionInterval() const {
    return doubleValue(ConfigKey::activityRecognitionInterval);
  }
  int64_t minimumActivityRecognitionConfidence() const {
    return int64Value(ConfigKey::minimumActivityRecognitionConfidence);
  }
  bool disableMotionActivityUpdates() const {
    return boolValue(ConfigKey::disableMotionActivityUpdates);
  }
  bool disableStopDetection() const { return boolValue(ConfigKey::disableStopDetection); }
  bool stopOnStationary() const { return boolValue(ConfigKey::stopOnStationary); }
  std::string url() const { return stringValue(ConfigKey::url); }
  std::string method() const { return stringValue(ConfigKey::method); }
  std::string httpRootProperty() const { return stringValue(ConfigKey::httpRootProperty); }
  platform::Dictionary params() const { return dictionaryValue(ConfigKey::params); }
  platform::Dictionary headers() const { return dictionaryValue(ConfigKey::headers); }
  platform::Dictionary extras() const { return dictionaryValue(ConfigKey::extras); }
  bool autoSync() const { return boolValue(ConfigKey::autoSync); }
  int64_t autoSyncThreshold() const { return int64Value(ConfigKey::autoSyncThreshold); }
  bool batchSync() const { return boolValue(ConfigKey::batchSync); }
  int64_t maxBatchSize() const { return int64Value(ConfigKey::maxBatchSize); }
  std::string locationTemplate() const { return stringValue(ConfigKey::locationTemplate); }
  std::string geofenceTemplate() const { return stringValue(ConfigKey::geofenceTemplate); }
  int64_t maxDaysToPersist() const { return int64Value(ConfigKey::maxDaysToPersist); }
  int64_t maxRecordsToPersist() const { return int64Value(ConfigKey::maxRecordsToPersist); }
  std::string locationsOrderDirection() const {
    return stringValue(ConfigKey::locationsOrderDirection);
  }
  int64_t httpTimeout() const { return int64Value(ConfigKey::httpTimeout); }
  int64_t persistMode() const { return int64Value(ConfigKey::persistMode); }
  bool disableAutoSyncOnCellular() const { return boolValue(ConfigKey::disableAutoSyncOnCellular); }
  std::shared_ptr<const GXAuthorization> authorization() const {
    return authorizationValue(ConfigKey::authorization);
  }
  bool stopOnTerminate() const { return boolValue(ConfigKey::stopOnTerminate); }
  bool startOnBoot() const { return boolValue(ConfigKey::startOnBoot); }
  bool preventSuspend() const { return boolValue(ConfigKey::preventSuspend); }
  double heartbeatInterval() const { return doubleValue(ConfigKey::heartbeatInterval); }
  platform::Dictionary schedule() const { return dictionaryValue(ConfigKey::schedule); }
  std::string triggerActivities() const { return stringValue(ConfigKey::triggerActivities); }
  bool debug() const { return boolValue(ConfigKey::debug); }
  int64_t logLevel() const { return int64Value(ConfigKey::logLevel); }
  int64_t logMaxDays() const { return int64Value(ConfigKey::logMaxDays); }

  // The settings other parts may set directly; each is a one-key update
  // (validated, persisted, reported when it changed).
  void setEnableTimestampMeta(bool value);
  void setShowsBackgroundLocationIndicator(bool value);
  void setPersistMode(int64_t value);
  void setDisableAutoSyncOnCellular(bool value);
  void setAuthorization(std::shared_ptr<const GXAuthorization> value);

  // Hands `block` a fresh builder; the keys it sets are validated and applied
  // in declaration order, each changed key's listeners called right after it
  // is stored (so they see later keys still old), then the archive is written.
  // A record template whose JSON nests deeper than `platform::kMaxNesting`
  // is refused with an error, and its key keeps its value.
  void updateWithBlock(const std::function<void(GXConfigBuilder&)>& block);
  // Applies the members that name settings; others are ignored. A null member
  // sets its key back to its default; `activityType` may be a name; a member
  // of the wrong kind is refused with a warning, and one nested deeper than
  // `platform::kMaxNesting` (or a template that would) with an error, its
  // key keeping its value. Such a member is never copied.
  void updateWithDictionary(const platform::Dictionary& dictionary);
  // Every setting back to its default; listeners of changed keys get the new
  // value unless `silent` (an `isMoving` change is reported by the state
  // observation either way). Other state properties, listeners and plug-ins
  // are kept. Persists once at the end.
  void reset(bool silent = false);

  // Adds `listener` for the key's changes; answers its token for
  // `removeListener`. The same token added twice is held once. Answers null
  // (and logs) for a name that is no property. Safe from any thread.
  ListenerRef onChange(std::string_view key, Listener listener);
  ListenerRef onChange(std::string_view key, ListenerRef listener);
  // Answers false when the token was not registered for the key.
  bool removeListener(std::string_view key, const ListenerRef& listener);
  void removeListeners();
  // Calls every listener of `key` with `value` on this thread, no lock held.
  void fireOnChange(std::string_view key, const platform::Dictionary& value);

  // Writes the archive (write-behind in user defaults) and, when they changed,
  // the tokens in the keychain.
  void persist();

  // YES when this process created the store from defaults (first launch, or
  // the archive could not be decoded).
  bool isFirstBoot() const EXCLUDES(mutex_);
  // Whether the device restarted since the previous launch; computed once per
  // process, stores the boot time under "previousRebootDate". Answers NO, and
  // keeps the stored boot time, when the boot time cannot be read.
  bool didDeviceReboot();

  // Adds `meters` to the odometer (0 when the sum is negative); persists and
  // reports like any state change.
  void incrementOdometer(double meters);

  bool isLocationTrackingMode() const { return trackingMode() == 1; }
  bool hasValidUrl() const { return !url().empty(); }
  bool hasSchedule() const;
  bool hasTriggerActivities() const { return !triggerActivities().empty(); }
  // True when `triggerActivities` contains the motion type's name
  // (GXMotionDetector::motionTypeName).
  bool hasTriggerActivity(int32_t motionType) const;
  bool hasTriggerActivity(std::string_view motionTypeName) const;
  // `pausesLocationUpdatesAutomatically` while `disableStopDetection`, else NO.
  bool getPausesLocationUpdates() const;
  // The alert texts with "{locationAuthorizationRequest}" in `instructions`
  // replaced by the current `locationAuthorizationRequest`.
  platform::Dictionary getLocationAuthorizationAlertStrings() const;

  // "cloudproxy" becomes the plug-in of the event "PersistEvent"; any other
  // name changes nothing and logs. Kept in memory only. Safe from any thread.
  void registerPlugin(const std::string& name);
  bool hasPluginForEvent(const std::string& event) const;

  // Every property under its name (a module in its dictionary form), then
  // "isFirstBoot" and "didDeviceReboot". `redact` shortens the secrets: the
  // authorization's tokens and literal refresh values, and the values of
  // `headers` named Authorization, Proxy-Authorization or Cookie (any case).
  platform::Dictionary toDictionary(bool redact = false);
  // Compact JSON of the redacted dictionary form.
  std::string toJson();

  // The archive bytes as `persist` writes them (no tokens). Safe from any thread.
  std::vector<uint8_t> archiveData() const;

 private:
  GXConfig();
  static std::unique_ptr<GXConfig> load();

  // Each takes `mutex_` for the read.
  ConfigValue get(ConfigKey key) const EXCLUDES(mutex_);
  std::string stringValue(ConfigKey key) const EXCLUDES(mutex_);
  int32_t int32Value(ConfigKey key) const EXCLUDES(mutex_);
  bool boolValue(ConfigKey key) const EXCLUDES(mutex_);
  double doubleValue(ConfigKey key) const EXCLUDES(mutex_);
  int64_t int64Value(ConfigKey key) const EXCLUDES(mutex_);
  platform::Dictionary dictionaryValue(ConfigKey key) const EXCLUDES(mutex_);
  std::shared_ptr<const GXAuthorization> authorizationValue(ConfigKey key) const EXCLUDES(mutex_);

  // Runs `work` on the main thread, hopping there from any other, and
  // returns once it ran.
  void onMain(const std::function<void()>& work);
  // Also used while loading, on the loading thread.
  ConfigValue validate(ConfigKey key, ConfigValue value, bool debug) const;

  // Main thread only.
  void store(ConfigKey key, ConfigValue value) EXCLUDES(mutex_);
  void applyBuilder(const GXConfigBuilder& builder);
  void resetOnMain(bool silent);
  void setState(ConfigKey key, ConfigValue value);
  void fire(ConfigKey key, const ConfigValue& value) EXCLUDES(listenerMutex_);
  // The listeners of `key` as they are now, to be called with no lock held.
  std::vector<ListenerRef> listenersOf(ConfigKey key) const EXCLUDES(listenerMutex_);

  // Loading runs on the thread of the first `sharedInstance`, before the
  // store is shared.
  void createFromDefaults() EXCLUDES(mutex_);
  // `persist` on the calling thread; also used while loading, before any hop
  // to main would be safe.
  void persistNow() EXCLUDES(mutex_);
  // Answers false with `error` when the bytes are no archive; sets
  // `tokensInArchive` when the archive still carries secrets.
  bool decodeArchive(const std::vector<uint8_t>& data, std::string* error, bool* tokensInArchive)
      EXCLUDES(mutex_);
  // The archive's settings, or none with `error`.
  static std::optional<platform::Dictionary> readArchive(const std::vector<uint8_t>& data,
                                                         std::string* error);
  static bool archivedDebug(const platform::Dictionary& archive);
  // The value of one setting as the archive (and, for secrets, the keychain)
  // holds it, else its default; unvalidated.
  // `secretsCarried` is set when the archive's authorization still carries
  // its tokens.
  ConfigValue decodeArchived(const ConfigKeyInfo& entry, const platform::Dictionary& archive,
                             bool* tokensInArchive, bool* secretsCarried) REQUIRES(mutex_);
  // The authorization from its archived form (null when the archive holds
  // none) and the keychain's secrets; none when neither holds one.
  std::optional<ConfigValue> decodeAuthorization(const platform::Dictionary* archived,
                                                 bool* tokensInArchive, bool* secretsCarried)
      REQUIRES(mutex_);
  // The archived headers with the keychain's secret ones; none when they do
  // not convert.
  std::optional<ConfigValue> decodeHeaders(platform::Dictionary headers, bool* tokensInArchive)
      REQUIRES(mutex_);
  // `archiveData` builds the archive on any thread, `persistNow` on main or
  // while loading.
  std::string buildArchiveLocked() const REQUIRES(mutex_);
  void writeSecretsLocked() REQUIRES(mutex_);
  // An authorization equal to the current one still replaces it while the
  // tokens are unread, so that persisting writes its tokens over the unread ones.
  void storeOverUnreadSecrets(ConfigKey key, const ConfigValue& value) EXCLUDES(mutex_);

  mutable platform::Mutex mutex_;
  std::array<ConfigValue, GXConfigKeys::kPropertyCount> values_ GUARDED_BY(mutex_);
  // Serialised archive members, rebuilt only for keys that changed.
  mutable std::array<std::string, GXConfigKeys::kPropertyCount> fragments_ GUARDED_BY(mutex_);
  mutable std::array<bool, GXConfigKeys::kPropertyCount> fragmentValid_ GUARDED_BY(mutex_) = {};
  // What the keychain holds for each secret entry ("" for none), so that
  // persisting touches it only when a token changed.
  std::map<std::string, std::string> keychainWritten_ GUARDED_BY(mutex_);
  ConfigModuleRef secretsWrittenFor_ GUARDED_BY(mutex_);
  // The keychain could not be read when the tokens were loaded: the current
  // authorization's empty tokens say nothing of what it holds, so clearing them
  // is a write that is due. Their entries are missing from `keychainWritten_`.
  bool secretsUnread_ GUARDED_BY(mutex_) = false;
  std::map<std::string, std::string> plugins_ GUARDED_BY(mutex_);
  bool isFirstBoot_ GUARDED_BY(mutex_) = false;

  mutable platform::Mutex listenerMutex_;
  std::map<ConfigKey, std::vector<ListenerRef>> listeners_ GUARDED_BY(listenerMutex_);

  std::once_flag rebootOnce_;
  bool didDeviceReboot_ = false;
};

}  // namespace gx
