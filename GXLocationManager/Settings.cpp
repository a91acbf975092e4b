/*
 * Holds the tracker's settings. A fixed table of items, each with a type code, a default, an
 * optional minimum, a decoder name and two flags, feeds three stores under one mutex. fields_
 * holds each value decoded and typed for the accessors. config_ holds values mostly as the caller
 * wrote them and is archived whole under kConfigKey, and each item is also persisted under its own
 * key. The constructor restores config_ from the archive, then each item from its own key or from
 * its decoded default; load validates, decodes, types and applies a caller's dictionary, then
 * reconciles stop detection with automatic pausing; methods ending in Locked expect mutex_ already
 * held.
 */
#include "GXLocationManager/Settings.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>

#include "GXLocationManager/GXConfigKeys.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/DateFormatter.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/AsciiText.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/UI/Application.hpp"

namespace gx {

namespace {

using platform::Dictionary;

// Logged by load when stop detection is disabled while automatic pausing stays off, or when load
// turns stop detection off itself.
constexpr const char* kStopDetectionWarning =
    "WARNING: The plugin's accelerometer-based stop-detection system is not permitted in "
    "conjunction with #pausesLocationUpdatesAutomatically.  The plugin's accelerometer-based "
    "stop-detection system has been automatically DISABLED.  You should typically not need to "
    "specify #pausesLocationUpdatesAutomatically unless you mean to completely disable "
    "automatically turning off location-services when the device is detected to be stopped.  If "
    "you do specify pausesLocationUpdatesAutomatically: true, location-services will "
    "automatically turn off after exactly 15min stationary, #stopTimeout will be ignored, and the "
    "plugin's accelerometer-based stop-detection system will be disabled.";

// Default texts for locationAuthorizationAlert; the instructions keep the literal placeholder
// {locationAuthorizationRequest} in braces.
Dictionary alertTexts() {
  return Dictionary{{"titleWhenOff", "Location services are off"},
                    {"titleWhenNotEnabled", "Background location is not enabled"},
                    {"instructions",
                     "To use background location, you must enable "
                     "'{locationAuthorizationRequest}' in the Location Services settings"},
                    {"cancelButton", "Cancel"},
                    {"settingsButton", "Settings"}};
}

// Positional: the two trailing flags are persistent (kept by reset) and then isProtected (skipped
// by load), so their order in each table row matters.
Settings::Item item(const char* name, int type, Dictionary defaultValue,
                    std::optional<double> minimum, const char* decoder, bool persistent,
                    bool isProtected) {
  return Settings::Item{name,       type,       std::move(defaultValue), minimum, decoder,
                        persistent, isProtected};
}

// The cast to unsigned char keeps toupper's argument in its defined range for bytes above 127.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Booleans count as numbers, so a true given for a numeric item is taken as 1 rather than refused.
bool isNumber(const Dictionary& value) {
  return value.is_number() || value.is_boolean();
}

// Non-numeric values read as 0: a string "12" gives 0, not 12.
double numberOf(const Dictionary& value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  return value.is_number() ? value.get<double>() : 0;
}

// Integers pass through, and unsigned ones above INT64_MAX saturate; doubles truncate toward zero
// (3.9 gives 3, -3.9 gives -3); NaN, infinities and non-numbers give 0.
int64_t int64Of(const Dictionary& value) {
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  double d = std::trunc(numberOf(value));
  if (!std::isfinite(d)) {
    return 0;
  }
  // 9.2e18 lies just inside the int64 range, so the cast after clamping cannot overflow: 1e19
  // becomes 9200000000000000000.
  return static_cast<int64_t>(std::clamp<double>(d, -9.2e18, 9.2e18));
}

// Negative inputs floor at 0 (-3 gives 0, true gives 1), while unsigned values keep their full
// range.
uint64_t uint64Of(const Dictionary& value) {
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>();
  }
  return static_cast<uint64_t>(std::max<int64_t>(0, int64Of(value)));
}

// Yields nullopt for anything it cannot read, so each caller picks its own fallback. Strings match
// case-insensitively ("YES" is true), numbers are true when nonzero (0.5 is true), and "on" or
// null give nullopt.
std::optional<bool> boolOf(const Dictionary& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number()) {
    return value.get<double>() != 0;
  }
  if (value.is_string()) {
    std::string text = platform::asciiLowercase(value.get<std::string>());
    if (text == "true" || text == "yes" || text == "1") {
      return true;
    }
    if (text == "false" || text == "no" || text == "0") {
      return false;
    }
  }
  return std::nullopt;
}

}  // namespace

Settings& Settings::sharedInstance() {
  return platform::LeakedSingleton<Settings>::instance(
      [] { return std::unique_ptr<Settings>(new Settings()); });
}

// A store a test reset retired stays alive: callers may still hold
// references to it.
void Settings::resetForTesting() {
  platform::LeakedSingleton<Settings>::retireForTesting();
}

const std::vector<Settings::Item>& Settings::items() {
  // Built once on the first call, since function-local statics initialize once even with
  // concurrent callers, and never deleted, so references stay valid through process exit.
  static const auto* table = new std::vector<Item>(getItems());
  return *table;
}

std::vector<Settings::Item> Settings::getItems() {
  // Type codes follow setValueLocked's switch: 0 string, 1 integer, 2 unsigned, 3 bool, 4 double,
  // 7 dictionary, 8 array. The fourth column is the minimum enforced by validateValue, and the
  // fifth is a decoder name dispatched by decodeValue.
  return {
      item("enabled", 3, false, std::nullopt, "", true, true),
      item("odometer", 4, 0.0, std::nullopt, "", true, false),
      item("trackingMode", 1, 1, std::nullopt, "", true, true),
      item("schedulerEnabled", 3, false, std::nullopt, "", true, true),
      item("desiredAccuracy", 4, 0.0, std::nullopt, "decodeDesiredAccuracy", false, false),
      item("distanceFilter", 4, 10.0, 0.0, "", false, false),
      item("stationaryRadius", 4, 25.0, 25.0, "", false, false),
      item("locationTimeout", 4, 60.0, 0.0, "", false, false),
      item("stopAfterElapsedMinutes", 4, -1.0, std::nullopt, "", false, false),
      item("disableElasticity", 3, false, std::nullopt, "", false, false),
      item("elasticityMultiplier", 4, 1.0, 0.0, "", false, false),
      item("useSignificantChangesOnly", 3, false, std::nullopt, "", false, false),
      item("locationAuthorizationRequest", 0, "Always", std::nullopt, "", false, false),
      item("locationAuthorizationAlert", 7, alertTexts(), std::nullopt, "", false, false),
      item("desiredOdometerAccuracy", 4, 100.0, std::nullopt, "", false, false),
      item("pausesLocationUpdatesAutomatically", 3, true, std::nullopt, "", false, false),
      item("activityType", 1, "Other", std::nullopt, "decodeActivityType", false, false),
      item("stopDetectionDelay", 4, 0.0, std::nullopt, "decodeStopDetectionDelay", false, false),
      item("stopTimeout", 4, 5.0, std::nullopt, "decodeStopTimeout", false, false),
      item("activityRecognitionInterval", 4, 10000.0, 1000.0, "decodeActivityRecognitionInterval",
           false, false),
      item("minimumActivityRecognitionConfidence", 1, 70, std::nullopt, "", false, false),
      item("disableMotionActivityUpdates", 3, false, std::nullopt, "", false, false),
      item("disableStopDetection", 3, false, std::nullopt, "", false, false),
      item("stopOnStationary", 3, false, std::nullopt, "", false, false),
      item("url", 0, "", std::nullopt, "", false, false),
      item("method", 0, "POST", std::nullopt, "", false, false),
      item("httpTimeout", 1, 60000, std::nullopt, "", false, false),
      item("params", 7, Dictionary::object(), std::nullopt, "", false, false),
      item("headers", 7, Dictionary::object(), std::nullopt, "", false, false),
      item("extras", 7, Dictionary::object(), std::nullopt, "", false, false),
      item("autoSync", 3, true, std::nullopt, "", false, false),
      item("batchSync", 3, false, std::nullopt, "", false, false),
      item("maxBatchSize", 1, -1, std::nullopt, "", false, false),
      item("autoSyncThreshold", 1, 0, std::nullopt, "", false, false),
      item("httpRootProperty", 0, "location", std::nullopt, "", false, false),
      item("maxDaysToPersist", 1, 1, std::nullopt, "", false, false),
      item("maxRecordsToPersist", 1, -1, std::nullopt, "", false, false),
      item("locationTemplate", 0, "", std::nullopt, "", false, false),
      item("geofenceTemplate", 0, "", std::nullopt, "", false, false),
      item("locationsOrderDirection", 0, "ASC", std::nullopt, "decodeLocationsOrderDirection",
           false, false),
      item("geofenceProximityRadius", 4, 1000.0, 1000.0, "", false, false),
      item("geofenceInitialTriggerEntry", 3, true, std::nullopt, "", false, false),
      item("isHeartbeatEnabled", 3, false, std::nullopt, "", false, true),
      item("isMoving", 3, false, std::nullopt, "", false, false),
      item("stopOnTerminate", 3, true, std::nullopt, "", false, false),
      item("startOnBoot", 3, false, std::nullopt, "", false, false),
      item("preventSuspend", 3, false, std::nullopt, "", false, false),
      item("heartbeatInterval", 4, 60.0, std::nullopt, "", false, false),
      item("schedule", 8, Dictionary::array(), std::nullopt, "", false, false),
      item("debug", 3, false, std::nullopt, "", false, false),
      item("logLevel", 2, 0, std::nullopt, "decodeLogLevel", true, false),
      item("logMaxDays", 1, 7, std::nullopt, "", true, false),
  };
}

std::string Settings::storageNameForProperty(const std::string& name) {
  // Per-item storage key, e.g. "GXLocationManager:url"; kConfigKey holds the whole config_ archive
  // separately.
  return "GXLocationManager:" + name;
}

std::vector<uint8_t> Settings::encodeDictionary(const Dictionary& dictionary) {
  // Bytes that are not valid UTF-8 are replaced instead of throwing, so any string value can be
  // persisted; the text is returned as raw bytes.
  std::string text = dictionary.dump(-1, ' ', false, Dictionary::error_handler_t::replace);
  return std::vector<uint8_t>(text.begin(), text.end());
}

Dictionary Settings::decodeDictionary(const std::vector<uint8_t>& data) {
  // Stored bytes are read member by member under the nesting bound: one
  // member nested too deeply must not take the others, or the launch, down.
  std::vector<std::string> refused;
  Dictionary parsed = platform::parseMembersWithinNesting(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), refused);
  for (const std::string& name : refused) {
    GXLogWarn("Stored setting nested too deeply, ignored: {}", name);
  }
  // Any result other than an object, such as bytes that parse to an array, yields an empty object,
  // so callers can always iterate names.
  return parsed.is_object() ? parsed : Dictionary::object();
}

Settings::Settings() {
  GXLogTagged(Info, Notice, "Settings loaded");
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  // Held across the whole restore because the Locked helpers below expect mutex_ held.
  platform::MutexLock lock(mutex_);
  // The archive first restores config_, including names no longer in the table; reset later prunes
  // those.
  if (auto data = defaults.dataForKey(kConfigKey)) {
    const Dictionary archived = decodeDictionary(*data);
    for (auto& [name, value] : archived.items()) {
      config_[name] = value;
    }
  }
  for (const Item& entry : items()) {
    settings_[entry.name] = entry;
    // A value found on its own key was already persisted in decoded form, because the absent case
    // below persists the decoded default through setValueLocked. It therefore goes to
    // setValueLocked without decoding again: a stopTimeout default of 5 is stored as 300 and read
    // back as 300 on the next launch.
    std::optional<Dictionary> stored = defaults.objectForKey(storageNameForProperty(entry.name));
    if (!stored) {
      std::optional<Dictionary> decoded = decodeValue(entry.defaultValue, entry);
      // config_ takes the undecoded default in the caller's units while fields_ get the decoded
      // one; an unknown decoder leaves only the config entry.
      storeConfigLocked(entry.name, entry.defaultValue);
      if (!decoded) {
        continue;
      }
      stored = decoded;
    }
    setValueLocked(*stored, entry);
  }
}

// Values ------------------------------------------------------------------

Dictionary Settings::validateValue(const Dictionary& value, const Item& entry) const {
  // An explicit null falls back to the item's default, still undecoded.
  if (value.is_null()) {
    return entry.defaultValue;
  }
  // Only numeric values of items with a minimum are checked; a string for distanceFilter passes
  // here and is replaced later by setValueLocked's type check.
  if (!entry.minimumValue || !isNumber(value)) {
    return value;
  }
  double minimum = *entry.minimumValue;
  // Integer items compare truncated values and double items exact ones; other types are never
  // below their minimum. Example: stationaryRadius 10 is below, is logged as "10 -> 25" and is
  // returned as 25.0.
  bool below = entry.type == 1   ? int64Of(value) < static_cast<int64_t>(minimum)
               : entry.type == 4 ? numberOf(value) < minimum
                                 : false;
  if (!below) {
    return value;
  }
  GXLogWarn("Enforced minimum value, {}: {} -> {}", entry.name,
            static_cast<int64_t>(numberOf(value)), static_cast<int64_t>(minimum));
  return entry.type == 1 ? Dictionary(static_cast<int64_t>(minimum)) : Dictionary(minimum);
}

std::optional<Dictionary> Settings::decodeValue(const Dictionary& value, const Item& entry) const {
  // The decoder is chosen by the name in the item's table row; an empty name means the value is
  // used as given.
  const std::string& decoder = entry.decoder;
  if (decoder.empty()) {
    return value;
  }
  if (decoder == "decodeDesiredAccuracy") {
    return decodeDesiredAccuracy(value);
  }
  if (decoder == "decodeActivityType") {
    return decodeActivityType(value);
  }
  if (decoder == "decodeLogLevel") {
    return decodeLogLevel(value);
  }
  if (decoder == "decodeActivityRecognitionInterval") {
    return decodeActivityRecognitionInterval(value);
  }
  if (decoder == "decodeStopTimeout") {
    return decodeStopTimeout(value);
  }
  if (decoder == "decodeStopDetectionDelay") {
    return decodeStopDetectionDelay(value);
  }
  if (decoder == "decodeLocationsOrderDirection") {
    return decodeLocationsOrderDirection(value);
  }
  // An unknown decoder name yields nullopt, and every caller shown then skips the item rather than
  // applying a raw value.
  GXLogError("Failed to find setting decoder: {}", entry.name);
  return std::nullopt;
}

std::optional<Dictionary> Settings::setValue(const Dictionary& value, const Item& entry) {
  platform::MutexLock lock(mutex_);
  return setValueLocked(value, entry);
}

std::optional<Dictionary> Settings::setValueLocked(const Dictionary& value, const Item& entry) {
  // The value is persisted as given, before typing. applyFieldLocked below overwrites it with the
  // typed value for the items it persists itself.
  persistValue(value, entry.name);
  Dictionary typed;
  // Falls back to the default exactly as written in the table, e.g. "POST" when method is given as
  // a number.
  auto wrongKind = [&](const char* kind) {
    GXLogWarn("Invalid type for {} property: {} ({})", kind, entry.name, value.type_name());
    return entry.defaultValue;
  };
  switch (entry.type) {
    case 0:
      typed = value.is_string() ? value : wrongKind("String");
      break;
    case 1:
      // Integer items truncate: 2.7 becomes 2, and true becomes 1.
      typed = isNumber(value) ? Dictionary(int64Of(value)) : wrongKind("Integer");
      break;
    case 2:
      if (isNumber(value)) {
        // Negative values become 0 through uint64Of.
        typed = Dictionary(uint64Of(value));
      } else {
        typed = wrongKind("UInteger");
      }
      break;
    case 3:
      // Unlike the numeric cases, bool items also accept strings such as "yes" or "0"; an
      // unreadable value logs an error rather than a warning.
      if (auto flag = boolOf(value)) {
        typed = *flag;
      } else {
        GXLogError("Invalid value for setting: {}: {}.  Applying defaultValue: {}", entry.name,
                   value.type_name(), entry.defaultValue.dump());
        typed = entry.defaultValue;
      }
      break;
    case 4:
      typed = isNumber(value) ? Dictionary(numberOf(value)) : wrongKind("Double");
      break;
    case 7:
      // Dictionary items come back from storage as bytes, because persistValue writes objects as
      // encoded data; those bytes are parsed back here.
      if (value.is_binary()) {
        typed = decodeDictionary(value.get_binary());
      } else {
        typed = value.is_object() ? value : wrongKind("Dictionary");
      }
      break;
    case 8:
      typed = value.is_array() ? value : wrongKind("Array");
      break;
    default:
      GXLogWarn("Unknown Setting Type: {}:{}", entry.name, entry.type);
      return std::nullopt;
  }
  applyFieldLocked(entry.name, typed);
  return typed;
}

void Settings::applyField(const std::string& name, const Dictionary& value) {
  platform::MutexLock lock(mutex_);
  applyFieldLocked(name, value);
}

void Settings::applyFieldLocked(const std::string& name, const Dictionary& value) {
  // These state items go to fields, config_ and storage alike, so getState and the next launch
  // both see them.
  if (name == "enabled" || name == "schedulerEnabled" || name == "trackingMode" ||
      name == "isMoving" || name == "debug") {
    storeFieldLocked(name, value);
    storeConfigLocked(name, value);
    persistValue(value, name);
    // Turning debug on asks for notification permission on the main thread, and the answer is
    // ignored.
    if (name == "debug" && value == true) {
      GXQueue::sharedInstance().runInMain(
          [] { platform::Application::shared().requestNotificationAuthorization([](bool) {}); });
    }
  } else if (name == "isHeartbeatEnabled" || name == "stationaryRadius") {
    storeFieldLocked(name, value);
    persistValue(value, name);
  } else if (name == "logLevel") {
    // Log settings and the odometer go through their own setters, which also update config_ and,
    // for the log settings, the log itself.
    setLogLevelLocked(uint64Of(value));
  } else if (name == "logMaxDays") {
    setLogMaxDaysLocked(int64Of(value));
  } else if (name == "odometer") {
    setOdometerLocked(numberOf(value));
  } else {
    storeFieldLocked(name, value);
  }
}

void Settings::storeField(const std::string& name, const Dictionary& value) {
  platform::MutexLock lock(mutex_);
  storeFieldLocked(name, value);
}

void Settings::storeFieldLocked(const std::string& name, const Dictionary& value) {
  fields_[name] = value;
}

void Settings::storeConfigLocked(const std::string& name, const Dictionary& value) {
  config_[name] = value;
}

void Settings::persistValue(const Dictionary& value, const std::string& name) {
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  const std::string key = storageNameForProperty(name);
  // Objects are stored as encoded bytes and binary values as they are, which setValueLocked
  // decodes back for dictionary items; everything else, arrays included, is stored as an object.
  if (value.is_object()) {
    defaults.setData(key, encodeDictionary(value));
  } else if (value.is_binary()) {
    defaults.setData(key, value.get_binary());
  } else {
    defaults.setObject(key, value);
  }
}

void Settings::writeConfigArchiveLocked() {
  // The constructor reads this archive back before the per-item keys.
  platform::UserDefaults::standard().setData(kConfigKey, encodeDictionary(config_));
}

// Decoders ----------------------------------------------------------------

Dictionary Settings::decodeDesiredAccuracy(const Dictionary& value) const {
  // Only the four listed codes pass through, as doubles: 10.7 truncates to 10 and passes. Anything
  // else, such as 0 or 5, becomes -1.0.
  int64_t code = int64Of(value);
  if (code == 10 || code == 100 || code == 1000 || code == 3000) {
    return static_cast<double>(code);
  }
  // This store's older code: -1 asks for the navigation accuracy (-2).
  return code == -1 ? -2.0 : -1.0;
}

Dictionary Settings::decodeActivityType(const Dictionary& value) const {
  // Names compare case-insensitively, so "Fitness" gives 3; unknown names, numbers outside 1 to 4
  // and other kinds all give 1.
  if (value.is_string()) {
    std::string name = platform::asciiLowercase(value.get<std::string>());
    if (name == "automotivenavigation") {
      return 2;
    }
    if (name == "othernavigation") {
      return 4;
    }
    if (name == "fitness") {
      return 3;
    }
    return 1;
  }
  if (value.is_number()) {
    int64_t code = int64Of(value);
    return code >= 1 && code <= 4 ? code : 1;
  }
  return 1;
}

Dictionary Settings::decodeLogLevel(const Dictionary& value) const {
  // Whole levels 0 to 5 map to masks, e.g. 3 gives 7. Booleans, fractions such as 2.5,
  // out-of-range levels and non-numbers give the all-ones mask.
  static constexpr uint64_t kMasks[] = {0, 1, 3, 7, 15, 31};
  if (isNumber(value) && !value.is_boolean()) {
    double level = numberOf(value);
    if (level == std::trunc(level) && level >= 0 && level <= 5) {
      return kMasks[static_cast<size_t>(level)];
    }
  }
  return std::numeric_limits<uint64_t>::max();
}

Dictionary Settings::decodeActivityRecognitionInterval(const Dictionary& value) const {
  if (!value.is_number()) {
    GXLogWarn("Invalid type for Double property: activityRecognitionInterval ({})",
              value.type_name());
    return 10.0;  // the default, in seconds like the field
  }
  // Milliseconds to seconds: the default 10000 gives 10. load enforces the 1000 minimum before
  // this step, so a value arriving from load gives at least 1 s.
  return value.get<double>() / 1000;
}

Dictionary Settings::decodeStopTimeout(const Dictionary& value) const {
  if (!value.is_number()) {
    GXLogWarn("Invalid type for Double property: stopTimeout ({})", value.type_name());
    return 300.0;  // five minutes, in seconds like the field
  }
  // Minutes to seconds: 5 gives 300.
  return value.get<double>() * 60;
}

Dictionary Settings::decodeStopDetectionDelay(const Dictionary& value) const {
  if (!value.is_number()) {
    GXLogWarn("Invalid type for Double property: stopDetectionDelay ({})", value.type_name());
    return 0.0;
  }
  // Minutes to seconds, like stopTimeout: 2 gives 120.
  return value.get<double>() * 60;
}

Dictionary Settings::decodeLocationsOrderDirection(const Dictionary& value) const {
  if (!value.is_string()) {
    GXLogWarn("Invalid type for locationsOrderDirection: {} (using default: {})",
              value.dump(-1, ' ', false, Dictionary::error_handler_t::replace), "ASC");
    return "ASC";
  }
  std::string text = value.get<std::string>();
  // The check ignores case, but the caller's spelling is kept: "desc" stays "desc".
  if (upper(text) == "ASC" || upper(text) == "DESC") {
    return text;
  }
  GXLogWarn("Invalid value for locationsOrderDirection: {} (using default: {})", text, "ASC");
  return "ASC";
}

// Loading -----------------------------------------------------------------

void Settings::load(const Dictionary& dictionary) {
  // Anything but an object is refused whole, so nothing is half-applied.
  if (!dictionary.is_object()) {
    GXLogWarn("Ignored settings that are not a dictionary: {}", dictionary.type_name());
    return;
  }
  {
    platform::MutexLock lock(mutex_);
    // Names missing from the table are warned about and skipped, so they never reach config_ or
    // its archive.
    for (auto& [name, value] : dictionary.items()) {
      auto found = settings_.find(name);
      if (found == settings_.end()) {
        GXLogWarn("Unknown @config: {}", name);
        continue;
      }
      const Item& entry = found->second;
      // Protected items (enabled, trackingMode, schedulerEnabled, isHeartbeatEnabled) change only
      // through their setters, never from a loaded dictionary.
      if (entry.isProtected) {
        continue;
      }
      // Order matters: the minimum applies in the caller's units, then the decoder converts. For
      // example, activityRecognitionInterval 500 rises to 1000 and then decodes to 1 s.
      Dictionary validated = validateValue(value, entry);
      std::optional<Dictionary> decoded = decodeValue(validated, entry);
      if (!decoded) {
        continue;
      }
      setValueLocked(*decoded, entry);
      // config_ keeps the validated, undecoded value, so getState echoes a stopTimeout of 5 while
      // the field holds 300.
      storeConfigLocked(name, validated);
    }
    // Stored text need not be UTF-8; the line shows such bytes replaced
    // rather than throwing with the load half done.
    GXLogTagged(Verbose, Header, "\n{}",
                config_.dump(2, ' ', false, Dictionary::error_handler_t::replace));
    // Written once per load, after every name has been applied.
    writeConfigArchiveLocked();
  }

  // Checked on the caller's dictionary, not on the stored value, so only an explicitly given
  // pausesLocationUpdatesAutomatically changes the outcome below.
  bool hasPauses = dictionary.contains("pausesLocationUpdatesAutomatically");
  // Runs after the lock scope closes because storeField and the setters below lock mutex_
  // themselves; significant-changes-only forces stop detection off and suspension allowed before
  // the pairing below.
  if (useSignificantChangesOnly()) {
    setDisableStopDetection(true);
    setPreventSuspend(false);
  }
  // With stop detection off, pausing is turned on unless it was given. With stop detection on, a
  // pausing value of true is turned off, and an explicit false turns stop detection off. With the
  // table defaults and nothing given, pausing ends off and stop detection on.
  if (disableStopDetection()) {
    if (!hasPauses) {
      storeField("pausesLocationUpdatesAutomatically", true);
    } else if (!pausesLocationUpdatesAutomatically()) {
      GXLogWarn(kStopDetectionWarning);
    }
  } else if (pausesLocationUpdatesAutomatically()) {
    storeField("pausesLocationUpdatesAutomatically", false);
  } else if (hasPauses) {
    setDisableStopDetection(true);
    GXLogWarn(kStopDetectionWarning);
  }
}

// Persistent items (enabled, odometer, trackingMode, schedulerEnabled, logLevel, logMaxDays) are
// kept; every other item returns to its default in config_, fields and storage.
void Settings::reset() {
  platform::MutexLock lock(mutex_);
  for (const Item& entry : items()) {
    if (entry.persistent) {
      continue;
    }
    storeConfigLocked(entry.name, entry.defaultValue);
    if (auto decoded = decodeValue(entry.defaultValue, entry)) {
      setValueLocked(*decoded, entry);
    }
  }
  // config_ is then pruned to the table's names, dropping names the constructor restored from the
  // archive that the table no longer has.
  Dictionary kept = Dictionary::object();
  for (auto& [name, value] : config_.items()) {
    if (settings_.count(name) != 0) {
      kept[name] = value;
    }
  }
  config_ = std::move(kept);
  writeConfigArchiveLocked();
}

Dictionary Settings::getState() const {
  platform::MutexLock lock(mutex_);
  // Returns a copy taken under the lock, so the caller can read it while other threads keep
  // writing.
  return config_;
}

// State setters -----------------------------------------------------------

void Settings::setEnabled(bool value) {
  applyField("enabled", value);
}
void Settings::setSchedulerEnabled(bool value) {
  applyField("schedulerEnabled", value);
}
void Settings::setTrackingMode(int64_t value) {
  applyField("trackingMode", value);
}
void Settings::setIsMoving(bool value) {
  applyField("isMoving", value);
}
void Settings::setDebug(bool value) {
  applyField("debug", value);
}
void Settings::setHeartbeatEnabled(bool value) {
  applyField("isHeartbeatEnabled", value);
}
void Settings::setStationaryRadius(double value) {
  applyField("stationaryRadius", value);
}
void Settings::setDisableStopDetection(bool value) {
  // Only the in-memory field changes; neither storage nor config_ sees it, so the next launch
  // reads the persisted value again.
  storeField("disableStopDetection", value);
}
void Settings::setPreventSuspend(bool value) {
  storeField("preventSuspend", value);
}

void Settings::setLogLevel(uint64_t mask) {
  platform::MutexLock lock(mutex_);
  setLogLevelLocked(mask);
}

void Settings::setLogLevelLocked(uint64_t mask) {
  // Masks other than the five listed, such as 31 or the all-ones fallback, map to level 5.
  int64_t level = 5;
  switch (mask) {
    case 0:
      level = 0;
      break;
    case 1:
      level = 1;
      break;
    case 3:
      level = 2;
      break;
    case 7:
      level = 3;
      break;
    case 15:
      level = 4;
      break;
    default:
      break;
  }
  // The field and storage keep the mask, and config_ keeps the level: a loaded level 3 decodes to
  // mask 7, which is stored here, and config_ reports 3.
  storeFieldLocked("logLevel", mask);
  persistValue(mask, "logLevel");
  storeConfigLocked("logLevel", level);
  // The log takes a level and derives its own mask.
  GXLog::sharedInstance().setLogLevel(level);
}

void Settings::setLogMaxDays(int64_t days) {
  platform::MutexLock lock(mutex_);
  setLogMaxDaysLocked(days);
}

// The value reaches the field, storage, config_ and the log together, so setLogMaxDays alone
// changes it everywhere.
void Settings::setLogMaxDaysLocked(int64_t days) {
  storeFieldLocked("logMaxDays", days);
  persistValue(days, "logMaxDays");
  storeConfigLocked("logMaxDays", days);
  GXLog::sharedInstance().setMaxAge(days);
}

void Settings::setOdometer(double meters) {
  platform::MutexLock lock(mutex_);
  setOdometerLocked(meters);
}

void Settings::setOdometerLocked(double meters) {
  // The log line shows negative values as 0, but the raw meters are stored as given; only
  // incrementOdometer clamps.
  GXLogTagged(Info, Notice, "{}", static_cast<uint64_t>(std::max(0.0, meters)));
  storeFieldLocked("odometer", meters);
  persistValue(meters, "odometer");
  storeConfigLocked("odometer", meters);
}

void Settings::incrementOdometer(double meters) {
  platform::MutexLock lock(mutex_);
  double value = numberOf(fieldLocked("odometer")) + meters;
  // Written as !(value >= 0) so that NaN also resets to 0 along with negative sums: 5 plus -10
  // gives 0.
  if (!(value >= 0)) {
    value = 0;
  }
  storeFieldLocked("odometer", value);
  GXLogTagged(Info, Notice, "{:.1f}", value);
  persistValue(value, "odometer");
  storeConfigLocked("odometer", value);
}

int32_t Settings::getLastLocationAuthorizationStatus() {
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  // Seeds 0 on the first read so that the key exists from then on.
  if (!defaults.hasKey(kLastLocationAuthorizationStatusKey)) {
    defaults.setInt32(kLastLocationAuthorizationStatusKey, 0);
  }
  return defaults.int32ForKey(kLastLocationAuthorizationStatusKey);
}

void Settings::setLastLocationAuthorizationStatus(int32_t status) {
  platform::UserDefaults::standard().setInt32(kLastLocationAuthorizationStatusKey, status);
}

std::string Settings::formatDate(double unixSeconds) const {
  return DateFormatter::format(unixSeconds);
}

Dictionary Settings::getLocationAuthorizationAlert() const {
  return GXConfigKeys::alertStringsWithRequest(locationAuthorizationAlert(),
                                               locationAuthorizationRequest());
}

// Fields ------------------------------------------------------------------

Dictionary Settings::field(const std::string& name) const {
  platform::MutexLock lock(mutex_);
  return fieldLocked(name);
}

Dictionary Settings::fieldLocked(const std::string& name) const {
  auto it = fields_.find(name);
  // An unknown name gives a null value, which the typed accessors below read as "", 0, false or
  // 0.0.
  return it == fields_.end() ? Dictionary() : it->second;
}

std::string Settings::stringField(const std::string& name) const {
  Dictionary value = field(name);
  // Non-string values, numbers included, read as an empty string.
  return value.is_string() ? value.get<std::string>() : std::string();
}

int64_t Settings::int64Field(const std::string& name) const {
  return int64Of(field(name));
}

uint64_t Settings::uint64Field(const std::string& name) const {
  return uint64Of(field(name));
}

bool Settings::boolField(const std::string& name) const {
  // Unreadable values read as false, using the same rules as setValueLocked's bool case, but
  // without falling back to the default.
  return boolOf(field(name)).value_or(false);
}

double Settings::doubleField(const std::string& name) const {
  return numberOf(field(name));
}

Dictionary Settings::dictionaryField(const std::string& name) const {
  return field(name);
}

}  // namespace gx
