#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

class ConfigModule;

// How a configuration value is converted, compared, archived and decoded. The
// numbers are the codes the dictionary forms and the archive speak.
enum class ConfigType : int {
  Unknown = -1,
  String = 0,
  Int32 = 1,
  UInt64 = 2,
  Bool = 3,
  Double = 4,
  Float = 5,
  Int64 = 6,
  Dictionary = 7,
  Array = 8,
  Module = 9,
};

// Every property of the configuration store, in the store's declaration order:
// the nine state properties, then the settings (with
// `disableLocationAuthorizationAlert` before `locationAuthorizationAlert`).
// The builder walks its 54 settings in its own order (`GXConfigKeys::builderKeys`).
enum class ConfigKey : uint8_t {
  enabled,
  isMoving,
  schedulerEnabled,
  odometer,
  trackingMode,
  lastLocationAuthorizationStatus,
  iOSHasWarnedLocationServicesOff,
  didRequestUpgradeLocationAuthorization,
  didLaunchInBackground,
  desiredAccuracy,
  distanceFilter,
  stationaryRadius,
  locationTimeout,
  useSignificantChangesOnly,
  pausesLocationUpdatesAutomatically,
  disableElasticity,
  elasticityMultiplier,
  stopAfterElapsedMinutes,
  locationAuthorizationRequest,
  disableLocationAuthorizationAlert,
  locationAuthorizationAlert,
  geofenceProximityRadius,
  geofenceInitialTriggerEntry,
  desiredOdometerAccuracy,
  enableTimestampMeta,
  showsBackgroundLocationIndicator,
  activityType,
  stopDetectionDelay,
  stopTimeout,
  activityRecognitionInterval,
  minimumActivityRecognitionConfidence,
  disableMotionActivityUpdates,
  disableStopDetection,
  stopOnStationary,
  url,
  method,
  httpRootProperty,
  params,
  headers,
  extras,
  autoSync,
  autoSyncThreshold,
  batchSync,
  maxBatchSize,
  locationTemplate,
  geofenceTemplate,
  maxDaysToPersist,
  maxRecordsToPersist,
  locationsOrderDirection,
  httpTimeout,
  persistMode,
  disableAutoSyncOnCellular,
  authorization,
  stopOnTerminate,
  startOnBoot,
  preventSuspend,
  heartbeatInterval,
  schedule,
  triggerActivities,
  debug,
  logLevel,
  logMaxDays,
};

// The key's place in the store order.
constexpr size_t indexOf(ConfigKey key) {
  return static_cast<size_t>(key);
}

// Dictionaries and arrays are shared immutable values so that a snapshot read
// copies a pointer under the store's lock, never the content.
using DictionaryRef = std::shared_ptr<const platform::Dictionary>;
using ConfigModuleRef = std::shared_ptr<const ConfigModule>;

// One typed configuration value. String keys hold std::string, type 1 int32_t,
// type 3 bool, type 4 double, type 6 int64_t, types 7 and 8 a DictionaryRef
// (object or array), type 9 a ConfigModuleRef (never null once stored).
using ConfigValue =
    std::variant<std::string, int32_t, bool, double, int64_t, DictionaryRef, ConfigModuleRef>;

// What a key is to the store, as flags. State is kept by the engine itself;
// the observed state persists and reports each change at once
// (`didLaunchInBackground` is plain state). Settings are what the builder
// walks and a script sets. `isMoving` is observed state and a setting.
enum ConfigKind : uint8_t {
  kState = 0,
  kObservedState = 1 << 0,
  kSetting = 1 << 1,
};

// A key's default as its table row writes it: a number, a boolean, a text, or
// a maker for the values that are shared objects (dictionaries, modules).
using ConfigDefault =
    std::variant<bool, int32_t, int64_t, double, std::string_view, ConfigValue (*)()>;

struct ConfigKeyInfo {
  ConfigKey key;
  std::string_view name;
  ConfigType type;
  uint8_t kind;  // ConfigKind flags
  ConfigDefault defaultValue;
};

// The static key table that stands in for run-time introspection: names, type
// codes, defaults and declaration orders of the configuration, plus the
// conversions between typed values and their dictionary forms. Holds no state;
// safe from any thread.
class GXConfigKeys {
 public:
  static constexpr size_t kPropertyCount = 62;
  static constexpr size_t kSettingCount = 54;

  // The store's 62 properties in store order.
  static const std::array<ConfigKeyInfo, kPropertyCount>& properties();
  // The builder's 54 settings in builder order (`isMoving` 18th).
  static const std::array<ConfigKey, kSettingCount>& builderKeys();
  static const ConfigKeyInfo& info(ConfigKey key);
  static std::string_view name(ConfigKey key) { return info(key).name; }
  static ConfigType type(ConfigKey key) { return info(key).type; }
  // Empty for a name that is no property.
  static std::optional<ConfigKey> find(std::string_view name);
  // True for the 54 settings (the builder's keys).
  static bool isSetting(ConfigKey key);
  // The state properties whose changes persist and report at once
  // (`didLaunchInBackground` is not one of them).
  static bool isObservedState(ConfigKey key);

  // The default of a setting, or the initial value of a state property.
  static ConfigValue defaultValue(ConfigKey key);
  // Typed equality: strings by text, dictionaries and arrays by content in any
  // member order, modules by their own `isEqual`, numbers by value.
  static bool isEqual(const ConfigValue& a, const ConfigValue& b, ConfigType type);

  // The dictionary form of a value; a module gives `toDictionary(redact)`.
  static platform::Dictionary toDictionaryValue(const ConfigValue& value, bool redact);
  // Converts a value from outside (a dictionary member from the script or a
  // server) to the key's type. Answers empty, with a warning line, when the
  // value cannot be taken: a wrong kind for a string, dictionary, array or
  // module key; a number that is not finite or a text that is not strictly a
  // number; a boolean that is none of true/false, a number, or the texts
  // "true", "false", "yes", "no", "1", "0" (any case). Integers saturate.
  static std::optional<ConfigValue> fromDictionaryValue(ConfigKey key,
                                                        const platform::Dictionary& value);

  // The authorization alert's texts with each "{locationAuthorizationRequest}"
  // of its "instructions" replaced by `request`; other members as they are,
  // and the texts unchanged when "instructions" is no text.
  static platform::Dictionary alertStringsWithRequest(platform::Dictionary alert,
                                                      const std::string& request);
};

}  // namespace gx
