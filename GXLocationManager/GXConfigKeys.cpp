#include "GXLocationManager/GXConfigKeys.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "GXLocationManager/Config/GXAuthorization.hpp"
#include "GXLocationManager/ConfigModule.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/Console.hpp"

namespace gx {

namespace {

const std::array<ConfigKeyInfo, GXConfigKeys::kPropertyCount> kProperties = {{
    {ConfigKey::enabled, "enabled", ConfigType::Bool},
    {ConfigKey::isMoving, "isMoving", ConfigType::Bool},
    {ConfigKey::schedulerEnabled, "schedulerEnabled", ConfigType::Bool},
    {ConfigKey::odometer, "odometer", ConfigType::Double},
    {ConfigKey::trackingMode, "trackingMode", ConfigType::Int64},
    {ConfigKey::lastLocationAuthorizationStatus, "lastLocationAuthorizationStatus",
     ConfigType::Int32},
    {ConfigKey::iOSHasWarnedLocationServicesOff, "iOSHasWarnedLocationServicesOff",
     ConfigType::Bool},
    {ConfigKey::didRequestUpgradeLocationAuthorization, "didRequestUpgradeLocationAuthorization",
     ConfigType::Bool},
    {ConfigKey::didLaunchInBackground, "didLaunchInBackground", ConfigType::Bool},
    {ConfigKey::desiredAccuracy, "desiredAccuracy", ConfigType::Double},
    {ConfigKey::distanceFilter, "distanceFilter", ConfigType::Double},
    {ConfigKey::stationaryRadius, "stationaryRadius", ConfigType::Double},
    {ConfigKey::locationTimeout, "locationTimeout", ConfigType::Double},
    {ConfigKey::useSignificantChangesOnly, "useSignificantChangesOnly", ConfigType::Bool},
    {ConfigKey::pausesLocationUpdatesAutomatically, "pausesLocationUpdatesAutomatically",
     ConfigType::Bool},
    {ConfigKey::disableElasticity, "disableElasticity", ConfigType::Bool},
    {ConfigKey::elasticityMultiplier, "elasticityMultiplier", ConfigType::Double},
    {ConfigKey::stopAfterElapsedMinutes, "stopAfterElapsedMinutes", ConfigType::Double},
    {ConfigKey::locationAuthorizationRequest, "locationAuthorizationRequest", ConfigType::String},
    {ConfigKey::disableLocationAuthorizationAlert, "disableLocationAuthorizationAlert",
     ConfigType::Bool},
    {ConfigKey::locationAuthorizationAlert, "locationAuthorizationAlert", ConfigType::Dictionary},
    {ConfigKey::geofenceProximityRadius, "geofenceProximityRadius", ConfigType::Double},
    {ConfigKey::geofenceInitialTriggerEntry, "geofenceInitialTriggerEntry", ConfigType::Bool},
    {ConfigKey::desiredOdometerAccuracy, "desiredOdometerAccuracy", ConfigType::Double},
    {ConfigKey::enableTimestampMeta, "enableTimestampMeta", ConfigType::Bool},
    {ConfigKey::showsBackgroundLocationIndicator, "showsBackgroundLocationIndicator",
     ConfigType::Bool},
    {ConfigKey::activityType, "activityType", ConfigType::Int64},
    {ConfigKey::stopDetectionDelay, "stopDetectionDelay", ConfigType::Double},
    {ConfigKey::stopTimeout, "stopTimeout", ConfigType::Double},
    {ConfigKey::activityRecognitionInterval, "activityRecognitionInterval", ConfigType::Double},
    {ConfigKey::minimumActivityRecognitionConfidence, "minimumActivityRecognitionConfidence",
     ConfigType::Int64},
    {ConfigKey::disableMotionActivityUpdates, "disableMotionActivityUpdates", ConfigType::Bool},
    {ConfigKey::disableStopDetection, "disableStopDetection", ConfigType::Bool},
    {ConfigKey::stopOnStationary, "stopOnStationary", ConfigType::Bool},
    {ConfigKey::url, "url", ConfigType::String},
    {ConfigKey::method, "method", ConfigType::String},
    {ConfigKey::httpRootProperty, "httpRootProperty", ConfigType::String},
    {ConfigKey::params, "params", ConfigType::Dictionary},
    {ConfigKey::headers, "headers", ConfigType::Dictionary},
    {ConfigKey::extras, "extras", ConfigType::Dictionary},
    {ConfigKey::autoSync, "autoSync", ConfigType::Bool},
    {ConfigKey::autoSyncThreshold, "autoSyncThreshold", ConfigType::Int64},
    {ConfigKey::batchSync, "batchSync", ConfigType::Bool},
    {ConfigKey::maxBatchSize, "maxBatchSize", ConfigType::Int64},
    {ConfigKey::locationTemplate, "locationTemplate", ConfigType::String},
    {ConfigKey::geofenceTemplate, "geofenceTemplate", ConfigType::String},
    {ConfigKey::maxDaysToPersist, "maxDaysToPersist", ConfigType::Int64},
    {ConfigKey::maxRecordsToPersist, "maxRecordsToPersist", ConfigType::Int64},
    {ConfigKey::locationsOrderDirection, "locationsOrderDirection", ConfigType::String},
    {ConfigKey::httpTimeout, "httpTimeout", ConfigType::Int64},
    {ConfigKey::persistMode, "persistMode", ConfigType::Int64},
    {ConfigKey::disableAutoSyncOnCellular, "disableAutoSyncOnCellular", ConfigType::Bool},
    {ConfigKey::authorization, "authorization", ConfigType::Module},
    {ConfigKey::stopOnTerminate, "stopOnTerminate", ConfigType::Bool},
    {ConfigKey::startOnBoot, "startOnBoot", ConfigType::Bool},
    {ConfigKey::preventSuspend, "preventSuspend", ConfigType::Bool},
    {ConfigKey::heartbeatInterval, "heartbeatInterval", ConfigType::Double},
    {ConfigKey::schedule, "schedule", ConfigType::Array},
    {ConfigKey::triggerActivities, "triggerActivities", ConfigType::String},
    {ConfigKey::debug, "debug", ConfigType::Bool},
    {ConfigKey::logLevel, "logLevel", ConfigType::Int64},
    {ConfigKey::logMaxDays, "logMaxDays", ConfigType::Int64},
}};

const std::array<ConfigKey, GXConfigKeys::kSettingCount> kBuilderKeys = {{
    ConfigKey::desiredAccuracy,
    ConfigKey::distanceFilter,
    ConfigKey::stationaryRadius,
    ConfigKey::locationTimeout,
    ConfigKey::useSignificantChangesOnly,
    ConfigKey::pausesLocationUpdatesAutomatically,
    ConfigKey::disableElasticity,
    ConfigKey::elasticityMultiplier,
    ConfigKey::stopAfterElapsedMinutes,
    ConfigKey::locationAuthorizationRequest,
    ConfigKey::locationAuthorizationAlert,
    ConfigKey::disableLocationAuthorizationAlert,
    ConfigKey::geofenceProximityRadius,
    ConfigKey::geofenceInitialTriggerEntry,
    ConfigKey::desiredOdometerAccuracy,
    ConfigKey::enableTimestampMeta,
    ConfigKey::showsBackgroundLocationIndicator,
    ConfigKey::isMoving,
    ConfigKey::activityType,
    ConfigKey::stopDetectionDelay,
    ConfigKey::stopTimeout,
    ConfigKey::activityRecognitionInterval,
    ConfigKey::minimumActivityRecognitionConfidence,
    ConfigKey::disableMotionActivityUpdates,
    ConfigKey::disableStopDetection,
    ConfigKey::stopOnStationary,
    ConfigKey::url,
    ConfigKey::method,
    ConfigKey::httpRootProperty,
    ConfigKey::params,
    ConfigKey::headers,
    ConfigKey::extras,
    ConfigKey::autoSync,
    ConfigKey::autoSyncThreshold,
    ConfigKey::batchSync,
    ConfigKey::maxBatchSize,
    ConfigKey::locationTemplate,
    ConfigKey::geofenceTemplate,
    ConfigKey::maxDaysToPersist,
    ConfigKey::maxRecordsToPersist,
    ConfigKey::locationsOrderDirection,
    ConfigKey::httpTimeout,
    ConfigKey::persistMode,
    ConfigKey::disableAutoSyncOnCellular,
    ConfigKey::authorization,
    ConfigKey::stopOnTerminate,
    ConfigKey::startOnBoot,
    ConfigKey::preventSuspend,
    ConfigKey::heartbeatInterval,
    ConfigKey::schedule,
    ConfigKey::triggerActivities,
    ConfigKey::debug,
    ConfigKey::logLevel,
    ConfigKey::logMaxDays,
}};

// Defaults are shared immutable values: a builder takes dozens of them per
// update, so they are built once and never freed.
DictionaryRef emptyObject() {
  static const DictionaryRef* value = new DictionaryRef(
      std::make_shared<const platform::Dictionary>(platform::Dictionary::object()));
  return *value;
}

DictionaryRef emptyArray() {
  static const DictionaryRef* value = new DictionaryRef(
      std::make_shared<const platform::Dictionary>(platform::Dictionary::array()));
  return *value;
}

DictionaryRef alertDefault() {
  static const DictionaryRef* value =
      new DictionaryRef(std::make_shared<const platform::Dictionary>(platform::Dictionary{
          {"titleWhenOff", "Location services are off"},
          {"titleWhenNotEnabled", "Background location is not enabled"},
          {"instructions",
           "To use background location, you must enable "
           "'{locationAuthorizationRequest}' in the Location Services settings"},
          {"cancelButton", "Cancel"},
          {"settingsButton", "Settings"}}));
  return *value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A number from outside: JSON numbers, booleans as 0/1, and texts that are
// strictly a finite decimal number. Anything else is refused.
std::optional<double> strictNumber(const platform::Dictionary& value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? 1.0 : 0.0;
  }
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return std::nullopt;  // handled exactly by the caller
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(d)) {
      return std::nullopt;
    }
    return d;
  }
  return std::nullopt;
}

template <typename Int>
Int saturate(double d) {
  d = std::trunc(d);
  if (d >= static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  if (d <= static_cast<double>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  return static_cast<Int>(d);
}

template <typename Int>
std::optional<Int> integerFrom(const platform::Dictionary& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(u);
  }
  if (value.is_number_integer()) {
    int64_t i = value.get<int64_t>();
    return static_cast<Int>(
        std::clamp<int64_t>(i, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
  }
  if (auto d = strictNumber(value)) {
    return saturate<Int>(*d);
  }
  return std::nullopt;
}

std::optional<double> doubleFrom(const platform::Dictionary& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.get<double>();
  }
  return strictNumber(value);
}

std::optional<bool> boolFrom(const platform::Dictionary& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) {
      return std::nullopt;
    }
    return d != 0;
  }
  if (value.is_string()) {
    std::string text = lower(value.get_ref<const std::string&>());
    if (text == "true" || text == "yes" || text == "1") {
      return true;
    }
    if (text == "false" || text == "no" || text == "0") {
      return false;
    }
  }
  return std::nullopt;
}

double numberOf(const ConfigValue& value) {
  if (const auto* v = std::get_if<int32_t>(&value)) {
    return *v;
  }
  if (const auto* v = std::get_if<int64_t>(&value)) {
    return static_cast<double>(*v);
  }
  if (const auto* v = std::get_if<double>(&value)) {
    return *v;
  }
  if (const auto* v = std::get_if<bool>(&value)) {
    return *v ? 1 : 0;
  }
  return std::nan("");
}

}  // namespace

const std::array<ConfigKeyInfo, GXConfigKeys::kPropertyCount>& GXConfigKeys::properties() {
  return kProperties;
}

const std::array<ConfigKey, GXConfigKeys::kSettingCount>& GXConfigKeys::builderKeys() {
  return kBuilderKeys;
}

const ConfigKeyInfo& GXConfigKeys::info(ConfigKey key) {
  return kProperties[static_cast<size_t>(key)];
}

std::optional<ConfigKey> GXConfigKeys::find(std::string_view name) {
  for (const ConfigKeyInfo& entry : kProperties) {
    if (entry.name == name) {
      return entry.key;
    }
  }
  return std::nullopt;
}

bool GXConfigKeys::isSetting(ConfigKey key) {
  return key == ConfigKey::isMoving || static_cast<size_t>(key) >= 9;
}

bool GXConfigKeys::isObservedState(ConfigKey key) {
  return static_cast<size_t>(key) < 8;
}

ConfigValue GXConfigKeys::defaultValue(ConfigKey key) {
  switch (key) {
    case ConfigKey::enabled:
      return false;
    case ConfigKey::isMoving:
      return false;
    case ConfigKey::schedulerEnabled:
      return false;
    case ConfigKey::odometer:
      return 0.0;
    case ConfigKey::trackingMode:
      return int64_t{1};
    case ConfigKey::lastLocationAuthorizationStatus:
      return int32_t{0};
    case ConfigKey::iOSHasWarnedLocationServicesOff:
      return false;
    case ConfigKey::didRequestUpgradeLocationAuthorization:
      return false;
    case ConfigKey::didLaunchInBackground:
      return false;
    case ConfigKey::desiredAccuracy:
      return -1.0;
    case ConfigKey::distanceFilter:
      return 10.0;
    case ConfigKey::stationaryRadius:
      return 25.0;
    case ConfigKey::locationTimeout:
      return 60.0;
    case ConfigKey::useSignificantChangesOnly:
      return false;
    case ConfigKey::pausesLocationUpdatesAutomatically:
      return true;
    case ConfigKey::disableElasticity:
      return false;
    case ConfigKey::elasticityMultiplier:
      return 1.0;
    case ConfigKey::stopAfterElapsedMinutes:
      return -1.0;
    case ConfigKey::locationAuthorizationRequest:
      return std::string("Always");
    case ConfigKey::locationAuthorizationAlert:
      return alertDefault();
    case ConfigKey::disableLocationAuthorizationAlert:
      return false;
    case ConfigKey::geofenceProximityRadius:
      return 2000.0;
    case ConfigKey::geofenceInitialTriggerEntry:
      return true;
    case ConfigKey::desiredOdometerAccuracy:
      return 100.0;
    case ConfigKey::enableTimestampMeta:
      return false;
    case ConfigKey::showsBackgroundLocationIndicator:
      return true;
    case ConfigKey::activityType:
      return int64_t{1};
    case ConfigKey::stopDetectionDelay:
      return 0.0;
    case ConfigKey::stopTimeout:
      return 5.0;
    case ConfigKey::activityRecognitionInterval:
      return 10000.0;
    case ConfigKey::minimumActivityRecognitionConfidence:
      return int64_t{70};
    case ConfigKey::disableMotionActivityUpdates:
      return false;
    case ConfigKey::disableStopDetection:
      return false;
    case ConfigKey::stopOnStationary:
      return false;
    case ConfigKey::url:
      return std::string("");
    case ConfigKey::method:
      return std::string("POST");
    case ConfigKey::httpRootProperty:
      return std::string("location");
    case ConfigKey::params:
      return emptyObject();
    case ConfigKey::headers:
      return emptyObject();
    case ConfigKey::extras:
      return emptyObject();
    case ConfigKey::autoSync:
      return true;
    case ConfigKey::autoSyncThreshold:
      return int64_t{0};
    case ConfigKey::batchSync:
      return false;
    case ConfigKey::maxBatchSize:
      return int64_t{-1};
    case ConfigKey::locationTemplate:
      return std::string("");
    case ConfigKey::geofenceTemplate:
      return std::string("");
    case ConfigKey::maxDaysToPersist:
      return int64_t{1};
    case ConfigKey::maxRecordsToPersist:
      return int64_t{-1};
    case ConfigKey::locationsOrderDirection:
      return std::string("ASC");
    case ConfigKey::httpTimeout:
      return int64_t{60000};
    case ConfigKey::persistMode:
      return int64_t{2};
    case ConfigKey::disableAutoSyncOnCellular:
      return false;
    case ConfigKey::authorization:
      return ConfigModuleRef(std::make_shared<const GXAuthorization>());
    case ConfigKey::stopOnTerminate:
      return true;
    case ConfigKey::startOnBoot:
      return false;
    case ConfigKey::preventSuspend:
      return false;
    case ConfigKey::heartbeatInterval:
      return 60.0;
    case ConfigKey::schedule:
      return emptyArray();
    case ConfigKey::triggerActivities:
      return std::string("");
    case ConfigKey::debug:
      return false;
    case ConfigKey::logLevel:
      return int64_t{0};
    case ConfigKey::logMaxDays:
      return int64_t{3};
  }
  return std::string();
}

bool GXConfigKeys::isEqual(const ConfigValue& a, const ConfigValue& b, ConfigType type) {
  switch (type) {
    case ConfigType::String: {
      const auto* x = std::get_if<std::string>(&a);
      const auto* y = std::get_if<std::string>(&b);
      return x != nullptr && y != nullptr && *x == *y;
    }
    case ConfigType::Dictionary:
    case ConfigType::Array: {
      const auto* x = std::get_if<DictionaryRef>(&a);
      const auto* y = std::get_if<DictionaryRef>(&b);
      if (x == nullptr || y == nullptr) {
        return false;
      }
      if (*x == *y) {
        return true;
      }
      if (!*x || !*y) {
        return false;
      }
      return platform::sameContent(**x, **y);
    }
    case ConfigType::Module: {
      const auto* x = std::get_if<ConfigModuleRef>(&a);
      const auto* y = std::get_if<ConfigModuleRef>(&b);
      if (x == nullptr || y == nullptr) {
        return false;
      }
      if (*x == *y) {
        return true;
      }
      if (!*x || !*y) {
        return false;
      }
      return (*x)->isEqual(**y);
    }
    case ConfigType::Int32:
    case ConfigType::UInt64:
    case ConfigType::Bool:
    case ConfigType::Double:
    case ConfigType::Float:
    case ConfigType::Int64: {
      if (std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b)) {
        return std::get<int64_t>(a) == std::get<int64_t>(b);
      }
      return numberOf(a) == numberOf(b);
    }
    case ConfigType::Unknown:
      break;
  }
  return false;
}

platform::Dictionary GXConfigKeys::toDictionaryValue(const ConfigValue& value, bool redact) {
  return std::visit(
      [redact](const auto& v) -> platform::Dictionary {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DictionaryRef>) {
          return v ? *v : platform::Dictionary::object();
        } else if constexpr (std::is_same_v<T, ConfigModuleRef>) {
          return v ? v->toDictionary(redact) : platform::Dictionary::object();
        } else {
          return platform::Dictionary(v);
        }
      },
      value);
}

std::optional<ConfigValue> GXConfigKeys::fromDictionaryValue(ConfigKey key,
                                                             const platform::Dictionary& value) {
  const ConfigKeyInfo& entry = info(key);
  std::optional<ConfigValue> out;
  switch (entry.type) {
    case ConfigType::String:
      if (value.is_string()) {
        out = value.get<std::string>();
      }
      break;
    case ConfigType::Int32:
      if (auto v = integerFrom<int32_t>(value)) {
        out = *v;
      }
      break;
    case ConfigType::Int64:
      if (auto v = integerFrom<int64_t>(value)) {
        out = *v;
      }
      break;
    case ConfigType::Double:
      if (auto v = doubleFrom(value)) {
        out = *v;
      }
      break;
    case ConfigType::Bool:
      if (auto v = boolFrom(value)) {
        out = *v;
      }
      break;
    case ConfigType::Dictionary:
      if (value.is_object()) {
        out = ConfigValue(std::make_shared<const platform::Dictionary>(value));
      }
      break;
    case ConfigType::Array:
      if (value.is_array()) {
        out = ConfigValue(std::make_shared<const platform::Dictionary>(value));
      }
      break;
    case ConfigType::Module:
      if (value.is_object()) {
        out = ConfigValue(ConfigModuleRef(GXAuthorization::createWithDictionary(value)));
      } else {
        // The value itself may carry a secret: name only its kind.
        platform::Console::shared().print(
            fmt::format("Attempt to setValue <{}> on property: {} with unknown type",
                        value.type_name(), entry.name));
      }
      break;
    case ConfigType::UInt64:
    case ConfigType::Float:
    case ConfigType::Unknown:
      break;
  }
  if (!out) {
    GXLogWarn("Invalid value of kind {} for {}: the key keeps its value", value.type_name(),
              entry.name);
  }
  return out;
}

}  // namespace gx
