/*
 * Defines the one table of configuration properties (name, type code, kind flags and default)
 * indexed by key ordinal, and the conversions between stored values and platform dictionaries.
 * Compile-time checks keep the row order, the default alternatives and the builder-key list
 * consistent with each other. info, find and isSetting read that table. defaultValue turns a row's
 * constexpr default into a runtime ConfigValue, calling a factory for containers and modules.
 * fromDictionaryValue accepts loosely typed input by clamping integers and parsing numeric or
 * boolean text, and isEqual compares by type code, so numbers held in different alternatives
 * compare by value.
 */
#include "GXLocationManager/GXConfigKeys.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "GXLocationManager/Config/GXAuthorization.hpp"
#include "GXLocationManager/ConfigModule.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/AsciiText.hpp"
#include "Platform/Foundation/Console.hpp"

namespace gx {

using namespace std::string_view_literals;

namespace {

// Defaults are shared immutable values: a builder takes dozens of them per
// update, so they are built once and never freed.
ConfigValue emptyObject() {
  // Each call copies the same pointer, so two untouched defaults compare equal in isEqual by
  // pointer, without a content walk.
  static const DictionaryRef* value = new DictionaryRef(
      std::make_shared<const platform::Dictionary>(platform::Dictionary::object()));
  return *value;
}

ConfigValue emptyArray() {
  static const DictionaryRef* value = new DictionaryRef(
      std::make_shared<const platform::Dictionary>(platform::Dictionary::array()));
  return *value;
}

// The "{locationAuthorizationRequest}" placeholder in these instructions is what
// alertStringsWithRequest replaces.
ConfigValue alertDefault() {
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

// A module is a value of its own: each store gets a fresh one.
ConfigValue authorizationDefault() {
  // Unlike the container defaults, each call makes a new object, so two module defaults compare
  // through the module's isEqual rather than by pointer.
  return ConfigModuleRef(std::make_shared<const GXAuthorization>());
}

// One row per key, in declaration order: name, type, kind and default.
constexpr std::array<ConfigKeyInfo, GXConfigKeys::kPropertyCount> kProperties = {{
    {ConfigKey::enabled, "enabled", ConfigType::Bool, kObservedState, false},
    {ConfigKey::isMoving, "isMoving", ConfigType::Bool, kObservedState | kSetting, false},
    {ConfigKey::schedulerEnabled, "schedulerEnabled", ConfigType::Bool, kObservedState, false},
    {ConfigKey::odometer, "odometer", ConfigType::Double, kObservedState, 0.0},
    {ConfigKey::trackingMode, "trackingMode", ConfigType::Int64, kObservedState, int64_t{1}},
    {ConfigKey::lastLocationAuthorizationStatus, "lastLocationAuthorizationStatus",
     ConfigType::Int32, kObservedState, int32_t{0}},
    {ConfigKey::iOSHasWarnedLocationServicesOff, "iOSHasWarnedLocationServicesOff",
     ConfigType::Bool, kObservedState, false},
    {ConfigKey::didRequestUpgradeLocationAuthorization, "didRequestUpgradeLocationAuthorization",
     ConfigType::Bool, kObservedState, false},
    {ConfigKey::didLaunchInBackground, "didLaunchInBackground", ConfigType::Bool, kState, false},
    {ConfigKey::desiredAccuracy, "desiredAccuracy", ConfigType::Double, kSetting, -1.0},
    {ConfigKey::distanceFilter, "distanceFilter", ConfigType::Double, kSetting, 10.0},
    {ConfigKey::stationaryRadius, "stationaryRadius", ConfigType::Double, kSetting, 25.0},
    {ConfigKey::locationTimeout, "locationTimeout", ConfigType::Double, kSetting, 60.0},
    {ConfigKey::useSignificantChangesOnly, "useSignificantChangesOnly", ConfigType::Bool, kSetting,
     false},
    {ConfigKey::pausesLocationUpdatesAutomatically, "pausesLocationUpdatesAutomatically",
     ConfigType::Bool, kSetting, true},
    {ConfigKey::disableElasticity, "disableElasticity", ConfigType::Bool, kSetting, false},
    {ConfigKey::elasticityMultiplier, "elasticityMultiplier", ConfigType::Double, kSetting, 1.0},
    {ConfigKey::stopAfterElapsedMinutes, "stopAfterElapsedMinutes", ConfigType::Double, kSetting,
     -1.0},
    {ConfigKey::locationAuthorizationRequest, "locationAuthorizationRequest", ConfigType::String,
     kSetting, "Always"sv},
    {ConfigKey::disableLocationAuthorizationAlert, "disableLocationAuthorizationAlert",
     ConfigType::Bool, kSetting, false},
    {ConfigKey::locationAuthorizationAlert, "locationAuthorizationAlert", ConfigType::Dictionary,
     kSetting, &alertDefault},
    {ConfigKey::geofenceProximityRadius, "geofenceProximityRadius", ConfigType::Double, kSetting,
     2000.0},
    {ConfigKey::geofenceInitialTriggerEntry, "geofenceInitialTriggerEntry", ConfigType::Bool,
     kSetting, true},
    {ConfigKey::desiredOdometerAccuracy, "desiredOdometerAccuracy", ConfigType::Double, kSetting,
     100.0},
    {ConfigKey::enableTimestampMeta, "enableTimestampMeta", ConfigType::Bool, kSetting, false},
    {ConfigKey::showsBackgroundLocationIndicator, "showsBackgroundLocationIndicator",
     ConfigType::Bool, kSetting, true},
    {ConfigKey::activityType, "activityType", ConfigType::Int64, kSetting, int64_t{1}},
    {ConfigKey::stopDetectionDelay, "stopDetectionDelay", ConfigType::Double, kSetting, 0.0},
    {ConfigKey::stopTimeout, "stopTimeout", ConfigType::Double, kSetting, 5.0},
    {ConfigKey::activityRecognitionInterval, "activityRecognitionInterval", ConfigType::Double,
     kSetting, 10000.0},
    {ConfigKey::minimumActivityRecognitionConfidence, "minimumActivityRecognitionConfidence",
     ConfigType::Int64, kSetting, int64_t{70}},
    {ConfigKey::disableMotionActivityUpdates, "disableMotionActivityUpdates", ConfigType::Bool,
     kSetting, false},
    {ConfigKey::disableStopDetection, "disableStopDetection", ConfigType::Bool, kSetting, false},
    {ConfigKey::stopOnStationary, "stopOnStationary", ConfigType::Bool, kSetting, false},
    {ConfigKey::url, "url", ConfigType::String, kSetting, ""sv},
    {ConfigKey::method, "method", ConfigType::String, kSetting, "POST"sv},
    {ConfigKey::httpRootProperty, "httpRootProperty", ConfigType::String, kSetting, "location"sv},
    {ConfigKey::params, "params", ConfigType::Dictionary, kSetting, &emptyObject},
    {ConfigKey::headers, "headers", ConfigType::Dictionary, kSetting, &emptyObject},
    {ConfigKey::extras, "extras", ConfigType::Dictionary, kSetting, &emptyObject},
    {ConfigKey::autoSync, "autoSync", ConfigType::Bool, kSetting, true},
    {ConfigKey::autoSyncThreshold, "autoSyncThreshold", ConfigType::Int64, kSetting, int64_t{0}},
    {ConfigKey::batchSync, "batchSync", ConfigType::Bool, kSetting, false},
    {ConfigKey::maxBatchSize, "maxBatchSize", ConfigType::Int64, kSetting, int64_t{-1}},
    {ConfigKey::locationTemplate, "locationTemplate", ConfigType::String, kSetting, ""sv},
    {ConfigKey::geofenceTemplate, "geofenceTemplate", ConfigType::String, kSetting, ""sv},
    {ConfigKey::maxDaysToPersist, "maxDaysToPersist", ConfigType::Int64, kSetting, int64_t{1}},
    {ConfigKey::maxRecordsToPersist, "maxRecordsToPersist", ConfigType::Int64, kSetting,
     int64_t{-1}},
    {ConfigKey::locationsOrderDirection, "locationsOrderDirection", ConfigType::String, kSetting,
     "ASC"sv},
    {ConfigKey::httpTimeout, "httpTimeout", ConfigType::Int64, kSetting, int64_t{60000}},
    {ConfigKey::persistMode, "persistMode", ConfigType::Int64, kSetting, int64_t{2}},
    {ConfigKey::disableAutoSyncOnCellular, "disableAutoSyncOnCellular", ConfigType::Bool, kSetting,
     false},
    {ConfigKey::authorization, "authorization", ConfigType::Module, kSetting,
     &authorizationDefault},
    {ConfigKey::stopOnTerminate, "stopOnTerminate", ConfigType::Bool, kSetting, true},
    {ConfigKey::startOnBoot, "startOnBoot", ConfigType::Bool, kSetting, false},
    {ConfigKey::preventSuspend, "preventSuspend", ConfigType::Bool, kSetting, false},
    {ConfigKey::heartbeatInterval, "heartbeatInterval", ConfigType::Double, kSetting, 60.0},
    {ConfigKey::schedule, "schedule", ConfigType::Array, kSetting, &emptyArray},
    {ConfigKey::triggerActivities, "triggerActivities", ConfigType::String, kSetting, ""sv},
    {ConfigKey::debug, "debug", ConfigType::Bool, kSetting, false},
    {ConfigKey::logLevel, "logLevel", ConfigType::Int64, kSetting, int64_t{0}},
    {ConfigKey::logMaxDays, "logMaxDays", ConfigType::Int64, kSetting, int64_t{3}},
}};

// Row i must carry ordinal i. Moving one row, for example isMoving below schedulerEnabled, stops
// compilation.
constexpr bool rowsFollowTheDeclarationOrder() {
  for (size_t i = 0; i < kProperties.size(); ++i) {
    if (static_cast<size_t>(kProperties[i].key) != i) {
      return false;
    }
  }
  return true;
}
static_assert(rowsFollowTheDeclarationOrder(), "info() finds a key's row by its ordinal");

// Strings are written as string_view, and containers and modules as factory pointers. A row typed
// UInt64, Float or Unknown fails.
constexpr bool defaultMatchesType(const ConfigKeyInfo& row) {
  switch (row.type) {
    case ConfigType::Bool:
      return std::holds_alternative<bool>(row.defaultValue);
    case ConfigType::Int32:
      return std::holds_alternative<int32_t>(row.defaultValue);
    case ConfigType::Int64:
      return std::holds_alternative<int64_t>(row.defaultValue);
    case ConfigType::Double:
      return std::holds_alternative<double>(row.defaultValue);
    case ConfigType::String:
      return std::holds_alternative<std::string_view>(row.defaultValue);
    case ConfigType::Dictionary:
    case ConfigType::Array:
    case ConfigType::Module:
      return std::holds_alternative<ConfigValue (*)()>(row.defaultValue);
    default:
      return false;
  }
}

constexpr bool defaultsMatchTheirTypes() {
  return std::all_of(kProperties.begin(), kProperties.end(), defaultMatchesType);
}
static_assert(defaultsMatchTheirTypes(), "a default is written in another type than its key's");

// This order, not the table's, drives eachProperty and eachDirtyProperty. For example, isMoving
// comes after showsBackgroundLocationIndicator here, and locationAuthorizationAlert comes before
// disableLocationAuthorizationAlert.
constexpr std::array<ConfigKey, GXConfigKeys::kSettingCount> kBuilderKeys = {{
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

// The builder walks every setting once and nothing else.
constexpr bool builderKeysAreTheSettings() {
  // Each setting row must appear exactly once, so listing url twice fails. The final size check
  // then rejects any extra entry that is not a setting.
  size_t settings = 0;
  for (const ConfigKeyInfo& row : kProperties) {
    if ((row.kind & kSetting) == 0) {
      continue;
    }
    ++settings;
    size_t seen = 0;
    for (ConfigKey key : kBuilderKeys) {
      seen += key == row.key ? 1 : 0;
    }
    if (seen != 1) {
      return false;
    }
  }
  return settings == kBuilderKeys.size();
}
static_assert(builderKeysAreTheSettings(), "builder keys and setting rows disagree");

// A number from outside: JSON numbers, booleans as 0/1, and texts that are
// strictly a finite decimal number. Anything else is refused.
std::optional<double> strictNumber(const platform::Dictionary& value) {
  // Booleans count as 1.0 and 0.0, so true given for a Double key becomes 1.0.
  if (value.is_boolean()) {
    return value.get<bool>() ? 1.0 : 0.0;
  }
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return std::nullopt;  // handled exactly by the caller
  }
  // A JSON float that is infinite or NaN is refused rather than stored.
  if (value.is_number_float()) {
    double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    double d = 0;
    // Examples: "12.5" gives 12.5; " 12", "+5" and "12px" are refused because from_chars stops
    // early or fails; "1e400" is refused as out of range; "nan" parses but fails the finiteness
    // check.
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
  // Truncates toward zero before the bounds checks. For int32, 3.9 gives 3, -2.7 gives -2 and 3e9
  // gives the maximum. The >= matters for int64, whose maximum rounds up to 2^63 as a double, a
  // value the cast below could not hold.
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
  // Unsigned values above the target's maximum clamp to it, so 2^64-1 into int64 gives the int64
  // maximum.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(u);
  }
  if (value.is_number_integer()) {
    int64_t i = value.get<int64_t>();
    // Example: -5000000000 into int32 clamps to the int32 minimum.
    return static_cast<Int>(
        std::clamp<int64_t>(i, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
  }
  // Booleans, floats and numeric text take this path, so "7.9" gives 7.
  if (auto d = strictNumber(value)) {
    return saturate<Int>(*d);
  }
  return std::nullopt;
}

std::optional<double> doubleFrom(const platform::Dictionary& value) {
  // strictNumber refuses integers, so they are converted here directly.
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.get<double>();
  }
  return strictNumber(value);
}

std::optional<bool> boolFrom(const platform::Dictionary& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  // Any finite number counts: 0 gives false, while 2 and 0.5 give true.
  if (value.is_number()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) {
      return std::nullopt;
    }
    return d != 0;
  }
  if (value.is_string()) {
    // Matching ignores case, so "YES" gives true. Other words such as "on" are refused.
    std::string text = platform::asciiLowercase(value.get_ref<const std::string&>());
    if (text == "true" || text == "yes" || text == "1") {
      return true;
    }
    if (text == "false" || text == "no" || text == "0") {
      return false;
    }
  }
  return std::nullopt;
}

// Non-numeric alternatives give NaN, and NaN never equals anything, so isEqual answers false for
// them.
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
  // Indexes by ordinal without a search. This relies on the key being below kPropertyCount and on
  // the order assertion above.
  return kProperties[static_cast<size_t>(key)];
}

std::optional<ConfigKey> GXConfigKeys::find(std::string_view name) {
  // A linear, case-sensitive exact match over every row, state rows included.
  for (const ConfigKeyInfo& entry : kProperties) {
    if (entry.name == name) {
      return entry.key;
    }
  }
  return std::nullopt;
}

bool GXConfigKeys::isSetting(ConfigKey key) {
  return (info(key).kind & kSetting) != 0;
}

bool GXConfigKeys::isObservedState(ConfigKey key) {
  return (info(key).kind & kObservedState) != 0;
}

ConfigValue GXConfigKeys::defaultValue(ConfigKey key) {
  return std::visit(
      [](const auto& v) -> ConfigValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          // Stored strings own their text, so the table's view is copied.
          return std::string(v);
        } else if constexpr (std::is_same_v<T, ConfigValue (*)()>) {
          // The factory runs on every call; shared containers copy a pointer, while the module
          // factory builds a new object.
          return v();
        } else {
          return v;
        }
      },
      info(key).defaultValue);
}

bool GXConfigKeys::isEqual(const ConfigValue& a, const ConfigValue& b, ConfigType type) {
  switch (type) {
    // Both sides must hold strings; a non-string on either side answers false.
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
      // The same pointer, including two null pointers, is equal without looking at the contents.
      if (*x == *y) {
        return true;
      }
      // Exactly one null pointer answers false before any dereference.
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
      // Two distinct modules defer to the module's own comparison.
      return (*x)->isEqual(**y);
    }
    case ConfigType::Int32:
    case ConfigType::UInt64:
    case ConfigType::Bool:
    case ConfigType::Double:
    case ConfigType::Float:
    case ConfigType::Int64: {
      // Two int64 values are compared exactly, because through double 2^53 and 2^53+1 would
      // compare equal.
      if (std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b)) {
        return std::get<int64_t>(a) == std::get<int64_t>(b);
      }
      // Mixed alternatives compare by value: int32 1 equals double 1.0, and bool true equals int64
      // 1.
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
          // A null container becomes an empty object, even for an Array key.
          return v ? *v : platform::Dictionary::object();
        } else if constexpr (std::is_same_v<T, ConfigModuleRef>) {
          // The module writes itself, and redact is passed through to it.
          return v ? v->toDictionary(redact) : platform::Dictionary::object();
        } else {
          // Strings and scalars construct the dictionary value directly.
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
      // Only a JSON string qualifies, so 5 given for url is refused rather than formatted.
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
        // The member is copied into a new shared const dictionary, so later changes to the
        // caller's dictionary do not reach it.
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
        // Only an object builds a module. Any other kind is reported on the console by kind name
        // and then also hits the warning below.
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
  // Every refused conversion, including every unmatched type code, logs here and returns empty,
  // and the caller then leaves the key unchanged.
  if (!out) {
    GXLogWarn("Invalid value of kind {} for {}: the key keeps its value", value.type_name(),
              entry.name);
  }
  return out;
}

platform::Dictionary GXConfigKeys::alertStringsWithRequest(platform::Dictionary alert,
                                                           const std::string& request) {
  // With no instructions member, or a non-string one, the alert is returned unchanged.
  auto it = alert.find("instructions");
  if (it == alert.end() || !it->is_string()) {
    return alert;
  }
  static constexpr std::string_view kPlaceholder = "{locationAuthorizationRequest}";
  std::string text = it->get<std::string>();
  // Searching resumes after the inserted text, so a request that itself contains the placeholder
  // is not rescanned. Example: "'{locationAuthorizationRequest}'" with "Always" becomes
  // "'Always'".
  for (size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + request.size())) {
    text.replace(at, kPlaceholder.size(), request);
  }
  *it = text;
  // The alert was taken by value, so the caller receives the changed copy and its own dictionary
  // is untouched.
  return alert;
}

}  // namespace gx
