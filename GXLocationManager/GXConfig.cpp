/*
 * Holds every setting of the engine in memory as one validated value per key and keeps it across
 * launches: non-secret settings go to one JSON archive in user defaults, while credential headers
 * and authorization tokens go to the keychain. `sharedInstance` loads the archive, or starts from
 * defaults, and merges in what the keychain holds; the reboot check runs once loading is done.
 * Changes arrive as builders, dictionaries or single state setters and all run on main: each value
 * is validated, compared with the current one, stored, persisted and reported to the key's
 * listeners. `mutex_` guards the values, the archive fragment cache and the keychain bookkeeping;
 * `listenerMutex_` guards only the listener lists.
 */
#include "GXLocationManager/GXConfig.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "GXLocationManager/Location/GXTemplate.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/MotionDetector/GXMotionDetector.hpp"
#include "GXLocationManager/Util/GXPersistEvent.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/AsciiText.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/Keychain.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/UI/Application.hpp"

namespace gx {

namespace {

// Debug mode gives feedback through local notifications, so turning it on
// asks the user for permission (later requests answer the recorded choice).
void requestNotificationPermission() {
  // Posts the request to main, whatever thread the debug setting changed on; the granted flag
  // passed to the callback is not used here.
  GXQueue::sharedInstance().runInMain(
      [] { platform::Application::shared().requestNotificationAuthorization([](bool) {}); });
}

std::string dumpJson(const platform::Dictionary& value) {
  // Compact, unindented output; invalid UTF-8 inside strings is replaced instead of making the
  // dump throw, so archiving never fails on a bad string.
  return value.dump(-1, ' ', false, platform::Dictionary::error_handler_t::replace);
}

bool isCredentialHeader(const std::string& name) {
  // HTTP header names are case-insensitive, so the comparison is done lowercased: "Cookie",
  // "cookie" and "COOKIE" all count as credentials.
  const std::string key = platform::asciiLowercase(name);
  return key == "authorization" || key == "proxy-authorization" || key == "cookie";
}

// Header values that carry credentials, shortened in the redacted form.
platform::Dictionary redactHeaders(const platform::Dictionary& headers) {
  platform::Dictionary out = headers;
  // A non-object value, such as null, is handed back unchanged.
  if (!out.is_object()) {
    return out;
  }
  for (auto& [name, value] : out.items()) {
    // Only string values are shortened; a credential header holding another JSON type is left as
    // it is.
    if (isCredentialHeader(name) && value.is_string()) {
      value = GXAuthorization::redactSecret(value.get<std::string>());
    }
  }
  return out;
}

// The credential members of a `headers` value, which live in the keychain;
// an empty object when there are none.
platform::Dictionary credentialHeaders(const platform::Dictionary& headers) {
  platform::Dictionary out = platform::Dictionary::object();
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      if (isCredentialHeader(name)) {
        out[name] = value;
      }
    }
  }
  return out;
}

// `headers` without its credential members: what user defaults keep.
platform::Dictionary withoutCredentialHeaders(platform::Dictionary headers) {
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end();) {
      // `erase` hands back the iterator after the removed member, so the loop only advances by
      // itself when nothing was erased.
      it = isCredentialHeader(it.key()) ? headers.erase(it) : std::next(it);
    }
  }
  return headers;
}

// The keychain entry of the credential headers, one JSON object.
std::string headersSecretEntry() {
  std::string entry(GXConfig::kKeychainPrefix);
  entry += "headers";
  return entry;
}

std::string secretEntry(std::string_view member) {
  // For a member m, the entry is kKeychainPrefix followed by "authorization." and m, so each token
  // has its own keychain entry.
  return std::string(GXConfig::kKeychainPrefix) + "authorization." + std::string(member);
}

double doubleOf(const ConfigValue& value) {
  // Any other alternative of the variant, or an unset one, reads as 0.
  const auto* v = std::get_if<double>(&value);
  return v ? *v : 0;
}

int64_t int64Of(const ConfigValue& value) {
  const auto* v = std::get_if<int64_t>(&value);
  return v ? *v : 0;
}

// A record template renders to JSON of its own shape (the values it takes
// are flat), so one nested beyond the bound could never be used: it is
// refused when it is set rather than at every record.
bool templateNestsTooDeep(ConfigKey key, const ConfigValue& value) {
  // Only the two record templates are checked; every other key passes.
  if (key != ConfigKey::locationTemplate && key != ConfigKey::geofenceTemplate) {
    return false;
  }
  const auto* text = std::get_if<std::string>(&value);
  // A template that is empty or not a string has nothing to parse.
  if (text == nullptr || text->empty()) {
    return false;
  }
  bool tooDeep = false;
  // Each placeholder is filled with "0" so that the template becomes plain JSON; the parsed value
  // is thrown away and only the nesting flag is used.
  platform::parseWithinNesting(GXTemplate().fill(*text, "0"), nullptr, &tooDeep);
  return tooDeep;
}

}  // namespace

GXConfig::GXConfig() {
  for (const ConfigKeyInfo& entry : GXConfigKeys::properties()) {
    // These are the raw defaults, not yet validated; loading replaces every one of them.
    values_[indexOf(entry.key)] = GXConfigKeys::defaultValue(entry.key);
  }
}

// `load` builds the instance; the second callback runs once that instance is the shared one.
GXConfig& GXConfig::sharedInstance() {
  // The reboot check runs once the store is current, as it reads the store
  // through `sharedInstance` again.
  return platform::LeakedSingleton<GXConfig>::instance(
      [] { return load(); }, [](GXConfig& config) { config.didDeviceReboot(); });
}

// A store a test reset retired stays alive: other objects may still hold
// references to it.
void GXConfig::resetForTesting() {
  platform::LeakedSingleton<GXConfig>::retireForTesting();
}

platform::UserDefaults& GXConfig::userDefaults() {
  return platform::UserDefaults::standard();
}

int64_t GXConfig::uptime() {
  std::optional<double> boot = platform::Clock::shared().bootTime();
  // A boot time that is missing or 0 cannot be read, and -1 tells `didDeviceReboot` to skip its
  // check.
  if (!boot || *boot == 0) {
    return -1;
  }
  // Whole seconds since boot, each side truncated first: now 1000.9 and boot 400.2 give 1000 - 400
  // = 600.
  return static_cast<int64_t>(platform::Clock::shared().now()) - static_cast<int64_t>(*boot);
}

void GXConfig::eachProperty(const GXConfigBuilder::PropertyCallback& callback) {
  for (const ConfigKeyInfo& entry : GXConfigKeys::properties()) {
    callback(entry.name, entry.type);
  }
}

std::unique_ptr<GXConfig> GXConfig::load() {
  // Never destroyed once shared; owned here only until then.
  std::unique_ptr<GXConfig> config(new GXConfig());
  platform::UserDefaults& defaults = userDefaults();
  std::optional<std::vector<uint8_t>> data = defaults.dataForKey(kArchiveKey);
  // An empty value counts the same as no archive at all.
  if (!data || data->empty()) {
    config->createFromDefaults();
    return config;
  }
  std::string error;
  bool tokensInArchive = false;
  if (!config->decodeArchive(*data, &error, &tokensInArchive)) {
    // The unreadable archive is dropped; `createFromDefaults` then writes a fresh one through
    // `persistNow`.
    defaults.removeObjectForKey(kArchiveKey);
    platform::Console::shared().print(
        "[GXConfig] ERROR - Failed to decode archived data.  Creating new instance of GXConfig: " +
        error);
    config.reset(new GXConfig());
    config->createFromDefaults();
    return config;
  }
  // `persistNow` rewrites the archive without credential members and writes the tokens through
  // `writeSecretsLocked`.
  if (tokensInArchive) {
    // An archive from a build that kept the tokens in user defaults: move them
    // to the keychain at once.
    config->persistNow();
  }
  return config;
}

void GXConfig::createFromDefaults() {
  platform::Keychain& keychain = platform::Keychain::shared();
  {
    platform::MutexLock lock(mutex_);
    // Only this path marks a first boot; `decodeArchive` clears the flag.
    isFirstBoot_ = true;
    for (const ConfigKeyInfo& entry : GXConfigKeys::properties()) {
      values_[indexOf(entry.key)] =
          validate(entry.key, GXConfigKeys::defaultValue(entry.key), false);
      fragmentValid_[indexOf(entry.key)] = false;
    }
    // Nothing could be read, but the keychain may still hold the secrets of
    // settings that were moved aside or could not be read this launch: the
    // defaults' empty ones are not written over them. Credential headers are
    // written once there are some again; the tokens once the authorization
    // itself is changed, against what the keychain really holds.
    keychainWritten_[headersSecretEntry()] = "";
    // With a readable keychain, each token entry is recorded as the keychain really holds it, so
    // later writes compare against that. With an unreadable one the entries are forgotten.
    secretsUnread_ = !keychain.readable();
    for (const std::string& member : GXAuthorization().secretMembers()) {
      if (secretsUnread_) {
        keychainWritten_.erase(secretEntry(member));
      } else {
        keychainWritten_[secretEntry(member)] = keychain.get(secretEntry(member)).value_or("");
      }
    }
    if (const auto* module =
            std::get_if<ConfigModuleRef>(&values_[indexOf(ConfigKey::authorization)])) {
      // Marks the default authorization as already written, so that `persistNow` below returns
      // early in `writeSecretsLocked` and never overwrites the stored tokens with the defaults'
      // empty ones.
      secretsWrittenFor_ = *module;
    }
  }
  persistNow();
}

bool GXConfig::decodeArchive(const std::vector<uint8_t>& data, std::string* error,
                             bool* tokensInArchive) {
  std::optional<platform::Dictionary> archive = readArchive(data, error);
  if (!archive) {
    return false;
  }
  // Read before anything else: `heartbeatInterval` is validated below against this debug value.
  const bool debug = archivedDebug(*archive);
  platform::MutexLock lock(mutex_);
  // Set before decoding, because `decodeAuthorization` reads it while filling `keychainWritten_`.
  secretsUnread_ = !platform::Keychain::shared().readable();
  bool secretsCarried = false;
  for (const ConfigKeyInfo& entry : GXConfigKeys::properties()) {
    ConfigValue value = decodeArchived(entry, *archive, tokensInArchive, &secretsCarried);
    values_[indexOf(entry.key)] = validate(entry.key, std::move(value), debug);
    fragmentValid_[indexOf(entry.key)] = false;
  }
  // If the archive carried tokens, `secretsWrittenFor_` stays unset, so the next persist writes
  // them to the keychain.
  if (secretsUnread_ && !secretsCarried) {
    // Its empty tokens are only unread: persisting another setting must not
    // write them over the stored ones.
    if (const auto* module =
            std::get_if<ConfigModuleRef>(&values_[indexOf(ConfigKey::authorization)])) {
      secretsWrittenFor_ = *module;
    }
  }
  // Not carried over from the last launch; every load starts it at false.
  values_[indexOf(ConfigKey::didLaunchInBackground)] = false;
  isFirstBoot_ = false;
  if (debug) {
    // Debug mode from the archive asks again; an earlier choice is what answers.
    requestNotificationPermission();
  }
  return true;
}

std::optional<platform::Dictionary> GXConfig::readArchive(const std::vector<uint8_t>& data,
                                                          std::string* error) {
  // A setting stored nested beyond the bound (by a build that let one in) is
  // left out, so it takes its default and the others still load.
  std::vector<std::string> refused;
  // The bytes are read as text; each member nested too deep is left out and named in `refused`.
  platform::Dictionary archive = platform::parseMembersWithinNesting(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), refused);
  for (const std::string& name : refused) {
    GXLogError("The stored {} nests deeper than {} levels: the default is used", name,
               platform::kMaxNesting);
  }
  // Text that cannot be parsed at all.
  if (archive.is_discarded()) {
    *error = "the data is not a readable archive";
    return std::nullopt;
  }
  if (!archive.is_object()) {
    *error = "the archive holds no configuration";
    return std::nullopt;
  }
  return archive;
}

bool GXConfig::archivedDebug(const platform::Dictionary& archive) {
  // `heartbeatInterval` comes before `debug`; it is checked against the debug
  // value the load ends with, so an interval saved in debug mode survives.
  if (auto it = archive.find("debug"); it != archive.end()) {
    // A debug value of the wrong type gives none, so debug counts as off.
    if (auto value = GXConfigKeys::fromDictionaryValue(ConfigKey::debug, *it)) {
      return std::get<bool>(*value);
    }
  }
  return false;
}

ConfigValue GXConfig::decodeArchived(const ConfigKeyInfo& entry,
                                     const platform::Dictionary& archive, bool* tokensInArchive,
                                     bool* secretsCarried) {
  ConfigValue fallback = GXConfigKeys::defaultValue(entry.key);
  auto it = archive.find(entry.name);
  // Only an object member is handed on as a form; any other type is treated as absent.
  const platform::Dictionary* form = it != archive.end() && it->is_object() ? &*it : nullptr;
  if (entry.type == ConfigType::Module) {
    // The authorization's tokens come from the archive or the keychain; when neither has anything,
    // the default is used.
    return decodeAuthorization(form, tokensInArchive, secretsCarried).value_or(std::move(fallback));
  }
  if (entry.key == ConfigKey::headers) {
    // Decoded even when the archive has no headers (an empty object), so that credential headers
    // kept in the keychain still come back.
    return decodeHeaders(form ? *form : platform::Dictionary::object(), tokensInArchive)
        .value_or(std::move(fallback));
  }
  // A missing or null member takes the default.
  if (it == archive.end() || it->is_null()) {
    return fallback;
  }
  // A value of the wrong type also falls back to the default.
  ConfigValue value = GXConfigKeys::fromDictionaryValue(entry.key, *it).value_or(fallback);
  if (templateNestsTooDeep(entry.key, value)) {
    GXLogError("The stored {} nests deeper than {} levels: the default is used", entry.name,
               platform::kMaxNesting);
    return fallback;
  }
  return value;
}

std::optional<ConfigValue> GXConfig::decodeAuthorization(const platform::Dictionary* archived,
                                                         bool* tokensInArchive,
                                                         bool* secretsCarried) {
  platform::Keychain& keychain = platform::Keychain::shared();
  bool present = archived != nullptr;
  platform::Dictionary form = present ? *archived : platform::Dictionary::object();
  // For each token: record what the keychain holds (or forget it while unreadable), then take the
  // archived token when it is a non-empty string, otherwise the keychain's. Example: archive
  // without authorization, keychain holding one member gives an authorization made of that member
  // alone.
  for (const std::string& member : GXAuthorization().secretMembers()) {
    std::optional<std::string> stored = keychain.get(secretEntry(member));
    if (secretsUnread_) {
      keychainWritten_.erase(secretEntry(member));
    } else {
      keychainWritten_[secretEntry(member)] = stored.value_or("");
    }
    auto carried = form.find(member);
    if (carried != form.end() && carried->is_string() &&
        !carried->get_ref<const std::string&>().empty()) {
      *tokensInArchive = true;
      *secretsCarried = true;
    } else if (stored) {
      form[member] = *stored;
      present = true;
    }
  }
  if (!present) {
    return std::nullopt;
  }
  return ConfigModuleRef(GXAuthorization::createWithDictionary(form));
}

std::optional<ConfigValue> GXConfig::decodeHeaders(platform::Dictionary headers,
                                                   bool* tokensInArchive) {
  std::optional<std::string> stored = platform::Keychain::shared().get(headersSecretEntry());
  // Recorded whether or not the keychain is readable, so headers are compared against this value
  // on the next persist.
  keychainWritten_[headersSecretEntry()] = stored.value_or("");
  // Credential headers inside the archive mark it as an old one; the keychain's headers are not
  // merged then.
  if (!credentialHeaders(headers).empty()) {
    *tokensInArchive = true;
  } else if (stored) {
    // A keychain value that does not parse as an object adds nothing.
    const platform::Dictionary secrets = platform::parseWithinNesting(*stored);
    if (secrets.is_object()) {
      for (const auto& [name, header] : secrets.items()) {
        headers[name] = header;
      }
    }
  }
  return GXConfigKeys::fromDictionaryValue(ConfigKey::headers, headers);
}

// Reads -----------------------------------------------------------------

ConfigValue GXConfig::get(ConfigKey key) const {
  platform::MutexLock lock(mutex_);
  // A copy is returned, so callers never touch the stored variant outside the lock.
  return values_[indexOf(key)];
}

std::string GXConfig::stringValue(ConfigKey key) const {
  platform::MutexLock lock(mutex_);
  const auto* v = std::get_if<std::string>(&values_[indexOf(key)]);
  // A key read as the wrong type gives an empty string; the other typed readers give 0 or false in
  // that case.
  return v ? *v : std::string();
}

int32_t GXConfig::int32Value(ConfigKey key) const {
  platform::MutexLock lock(mutex_);
  const auto* v = std::get_if<int32_t>(&values_[indexOf(key)]);
  return v ? *v : 0;
}

bool GXConfig::boolValue(ConfigKey key) const {
  platform::MutexLock lock(mutex_);
  const auto* v = std::get_if<bool>(&values_[indexOf(key)]);
  return v ? *v : false;
}

double GXConfig::doubleValue(ConfigKey key) const {
  platform::MutexLock lock(mutex_);
  return doubleOf(values_[indexOf(key)]);
}

int64_t GXConfig::int64Value(ConfigKey key) const {
  platform::MutexLock lock(mutex_);
  return int64Of(values_[indexOf(key)]);
}

platform::Dictionary GXConfig::dictionaryValue(ConfigKey key) const {
  DictionaryRef ref;
  {
    platform::MutexLock lock(mutex_);
    if (const auto* v = std::get_if<DictionaryRef>(&values_[indexOf(key)])) {
      // Only the shared reference is copied under the lock; the dictionary itself is copied
      // outside it.
      ref = *v;
    }
  }
  if (ref) {
    return *ref;
  }
  // An unset value reads as an empty array or object, according to the key's type.
  return GXConfigKeys::type(key) == ConfigType::Array ? platform::Dictionary::array()
                                                      : platform::Dictionary::object();
}

std::shared_ptr<const GXAuthorization> GXConfig::authorizationValue(ConfigKey key) const {
  ConfigModuleRef ref;
  {
    platform::MutexLock lock(mutex_);
    if (const auto* v = std::get_if<ConfigModuleRef>(&values_[indexOf(key)])) {
      ref = *v;
    }
  }
  auto module = std::dynamic_pointer_cast<const GXAuthorization>(ref);
  // An unset value, or a module that is not a `GXAuthorization`, reads as a fresh default
  // authorization.
  return module ? module : std::make_shared<const GXAuthorization>();
}

bool GXConfig::hasSchedule() const {
  platform::MutexLock lock(mutex_);
  const auto* v = std::get_if<DictionaryRef>(&values_[indexOf(ConfigKey::schedule)]);
  // An empty schedule counts as no schedule.
  return v && *v && !(*v)->empty();
}

bool GXConfig::isFirstBoot() const {
  platform::MutexLock lock(mutex_);
  return isFirstBoot_;
}

bool GXConfig::hasTriggerActivity(int32_t motionType) const {
  return hasTriggerActivity(GXMotionDetector::motionTypeName(motionType));
}

bool GXConfig::hasTriggerActivity(std::string_view motionTypeName) const {
  if (motionTypeName.empty()) {
    return false;
  }
  // A substring search in the whitespace-stripped list: with "a,bc", the name "bc" is found, and
  // so is "b".
  return triggerActivities().find(motionTypeName) != std::string::npos;
}

bool GXConfig::getPausesLocationUpdates() const {
  return disableStopDetection() && pausesLocationUpdatesAutomatically();
}

platform::Dictionary GXConfig::getLocationAuthorizationAlertStrings() const {
  return GXConfigKeys::alertStringsWithRequest(locationAuthorizationAlert(),
                                               locationAuthorizationRequest());
}

void GXConfig::registerPlugin(const std::string& name) {
  // Any other name is logged and ignored.
  if (name != "cloudproxy") {
    GXLogInfo("Invalid plugin name: {}", name);
    return;
  }
  platform::MutexLock lock(mutex_);
  // The plugin is registered under the persist event, so
  // `hasPluginForEvent(GXPersistEvent::kPlugin)` answers true from now on.
  plugins_[GXPersistEvent::kPlugin] = name;
}

bool GXConfig::hasPluginForEvent(const std::string& event) const {
  platform::MutexLock lock(mutex_);
  return plugins_.count(event) != 0;
}

platform::Dictionary GXConfig::toDictionary(bool redact) {
  std::array<ConfigValue, GXConfigKeys::kPropertyCount> snapshot;
  bool firstBoot = false;
  {
    platform::MutexLock lock(mutex_);
    // Values are copied under the lock and converted to dictionaries outside it.
    snapshot = values_;
    firstBoot = isFirstBoot_;
  }
  platform::Dictionary out = platform::Dictionary::object();
  for (const ConfigKeyInfo& entry : GXConfigKeys::properties()) {
    platform::Dictionary value =
        GXConfigKeys::toDictionaryValue(snapshot[indexOf(entry.key)], redact);
    if (redact && entry.key == ConfigKey::headers) {
      // The header values are shortened on top of what `toDictionaryValue` redacts.
      value = redactHeaders(value);
    }
    out[std::string(entry.name)] = std::move(value);
  }
  out["isFirstBoot"] = firstBoot;
  // May run the one-time reboot check if it has not run yet.
  out["didDeviceReboot"] = didDeviceReboot();
  return out;
}

std::string GXConfig::toJson() {
  return dumpJson(toDictionary(true));
}

std::vector<uint8_t> GXConfig::archiveData() const {
  platform::MutexLock lock(mutex_);
  // Rebuilding may refresh cached fragments, which is why a const method can do it under the lock.
  std::string text = buildArchiveLocked();
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Changes ---------------------------------------------------------------

void GXConfig::onMain(const std::function<void()>& work) {
  GXQueue::sharedInstance().runOnMainQueueWithoutDeadlocking(work);
}

ConfigValue GXConfig::validate(ConfigKey key, ConfigValue value, bool debug) const {
  // An infinity passes a plain lower bound, and every reader of these
  // (region radii, the proximity query, timers) needs a finite value.
  auto atLeast = [&](double minimum) {
    double v = doubleOf(value);
    // Example for `stationaryRadius`: 10, NaN or infinity all become 25, while 40 stays 40.
    return ConfigValue(std::isfinite(v) && v >= minimum ? v : minimum);
  };
  switch (key) {
    case ConfigKey::desiredAccuracy:
      return GXConfigBuilder::decodeDesiredAccuracy(doubleOf(value));
    case ConfigKey::stationaryRadius:
      return atLeast(25);
    case ConfigKey::geofenceProximityRadius:
      return atLeast(2000);
    case ConfigKey::activityRecognitionInterval:
      return atLeast(1000);
    case ConfigKey::heartbeatInterval: {
      double v = doubleOf(value);
      // 0, negative, NaN or infinite values become 900. Then, without debug, 30 is raised to 60;
      // with debug, 30 stays.
      if (!(v > 0) || !std::isfinite(v)) {
        v = 900;
      }
      if (v < 60 && !debug) {
        v = 60;
      }
      return v;
    }
    case ConfigKey::method: {
      std::string method;
      if (const auto* v = std::get_if<std::string>(&value)) {
        method = *v;
      }
      // Case-insensitive: "put" becomes "PUT", while "GET" or an empty value becomes "POST".
      std::transform(method.begin(), method.end(), method.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (method != "POST" && method != "PUT" && method != "OPTIONS" && method != "PATCH") {
        method = "POST";
      }
      return method;
    }
    case ConfigKey::triggerActivities: {
      std::string text;
      if (const auto* v = std::get_if<std::string>(&value)) {
        text = *v;
      }
      // " a, b " becomes "a,b", which is what `hasTriggerActivity` searches.
      text.erase(std::remove_if(text.begin(), text.end(),
                                [](unsigned char c) { return std::isspace(c) != 0; }),
                 text.end());
      return text;
    }
    case ConfigKey::persistMode: {
      int64_t v = int64Of(value);
      // Only -1 to 2 are kept; any other value becomes 2.
      if (v < -1 || v > 2) {
        GXLogWarn("Invalid value for persistMode: {}.  Using default value: {}", v, 2);
        return int64_t{2};
      }
      return v;
    }
    case ConfigKey::logLevel: {
      int64_t v = int64Of(value);
      // Only 0 to 5 are kept; any other value becomes 0.
      if (v < 0 || v > 5) {
        GXLogWarn("Invalid value for logLevel: {}.  Using default value: {}", v, 0);
        return int64_t{0};
      }
      return v;
    }
    case ConfigKey::odometer: {
      double v = doubleOf(value);
      // A non-finite, zero or negative odometer reads as 0.
      return std::isfinite(v) && v > 0 ? v : 0.0;
    }
    default:
      return value;
  }
}

void GXConfig::store(ConfigKey key, ConfigValue value) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  bool askPermission =
      key == ConfigKey::debug && std::get_if<bool>(&value) != nullptr && std::get<bool>(value);
  {
    platform::MutexLock lock(mutex_);
    // Marking the fragment stale makes the next archive re-dump only this key.
    values_[indexOf(key)] = std::move(value);
    fragmentValid_[indexOf(key)] = false;
  }
  // Asked after the lock is released, and only when debug is turned on.
  if (askPermission) {
    requestNotificationPermission();
  }
}

// Only the authorization, and only while the keychain secrets are unread. The requested value
// compares equal, but storing it replaces the held reference, which `writeSecretsLocked` compares
// with `secretsWrittenFor_` by pointer.
void GXConfig::storeOverUnreadSecrets(ConfigKey key, const ConfigValue& value) {
  if (key != ConfigKey::authorization) {
    return;
  }
  bool unread = false;
  {
    platform::MutexLock lock(mutex_);
    unread = secretsUnread_;
  }
  if (unread) {
    // Nothing is reported: the value the engine sees is the same.
    store(key, value);
  }
}

std::vector<GXConfig::ListenerRef> GXConfig::listenersOf(ConfigKey key) const {
  // Answers a copy, so listeners run without the lock and may add or remove listeners.
  platform::MutexLock lock(listenerMutex_);
  auto it = listeners_.find(key);
  return it == listeners_.end() ? std::vector<ListenerRef>{} : it->second;
}

void GXConfig::fire(ConfigKey key, const ConfigValue& value) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  const std::vector<ListenerRef> snapshot = listenersOf(key);
  if (snapshot.empty()) {
    return;
  }
  platform::Dictionary form;
  if (const auto* module = std::get_if<ConfigModuleRef>(&value)) {
    // Listeners get the module's full settings dictionary, tokens included; no value is redacted
    // here.
    form = *module ? (*module)->settingsDictionary() : platform::Dictionary::object();
  } else {
    form = GXConfigKeys::toDictionaryValue(value, false);
  }
  for (const ListenerRef& listener : snapshot) {
    (*listener)(form);
  }
}

void GXConfig::fireOnChange(std::string_view key, const platform::Dictionary& value) {
  // Unknown key names are ignored. The value is passed on as given, without validation.
  auto found = GXConfigKeys::find(key);
  if (!found) {
    return;
  }
  for (const ListenerRef& listener : listenersOf(*found)) {
    (*listener)(value);
  }
}

GXConfig::ListenerRef GXConfig::onChange(std::string_view key, Listener listener) {
  // An empty function is refused with null, so nothing is registered.
  if (!listener) {
    GXLogError("Empty change listener for {}", key);
    return nullptr;
  }
  return onChange(key, std::make_shared<Listener>(std::move(listener)));
}

GXConfig::ListenerRef GXConfig::onChange(std::string_view key, ListenerRef listener) {
  auto found = GXConfigKeys::find(key);
  if (!found || !listener || !*listener) {
    GXLogError("Cannot listen for changes of {}", key);
    return nullptr;
  }
  platform::MutexLock lock(listenerMutex_);
  std::vector<ListenerRef>& set = listeners_[*found];
  // The same listener object registered twice is kept once; the returned reference is what
  // `removeListener` needs.
  if (std::find(set.begin(), set.end(), listener) == set.end()) {
    set.push_back(listener);
  }
  return listener;
}

bool GXConfig::removeListener(std::string_view key, const ListenerRef& listener) {
  auto found = GXConfigKeys::find(key);
  if (!found) {
    return false;
  }
  platform::MutexLock lock(listenerMutex_);
  auto it = listeners_.find(*found);
  if (it == listeners_.end()) {
    return false;
  }
  // Matched by pointer, not by what the listener does.
  auto at = std::find(it->second.begin(), it->second.end(), listener);
  if (at == it->second.end()) {
    return false;
  }
  it->second.erase(at);
  return true;
}

void GXConfig::removeListeners() {
  platform::MutexLock lock(listenerMutex_);
  listeners_.clear();
}

void GXConfig::setState(ConfigKey key, ConfigValue value) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Validated first, so a value that validates to the current one is no change.
  value = validate(key, std::move(value), false);
  if (GXConfigKeys::isEqual(value, get(key), GXConfigKeys::type(key))) {
    return;
  }
  store(key, value);
  // Observed state persists and reports at once; other keys stay in memory until something
  // persists.
  if (GXConfigKeys::isObservedState(key)) {
    persistNow();
    fire(key, value);
  }
}

void GXConfig::setEnabled(bool value) {
  // Each state setter hops to main through `onMain` and goes through `setState`.
  onMain([&] { setState(ConfigKey::enabled, value); });
}
void GXConfig::setIsMoving(bool value) {
  onMain([&] { setState(ConfigKey::isMoving, value); });
}
void GXConfig::setSchedulerEnabled(bool value) {
  onMain([&] { setState(ConfigKey::schedulerEnabled, value); });
}
void GXConfig::setOdometer(double value) {
  onMain([&] { setState(ConfigKey::odometer, value); });
}
void GXConfig::setTrackingMode(int64_t value) {
  onMain([&] { setState(ConfigKey::trackingMode, value); });
}
void GXConfig::setLastLocationAuthorizationStatus(int32_t value) {
  onMain([&] { setState(ConfigKey::lastLocationAuthorizationStatus, value); });
}
void GXConfig::setIOSHasWarnedLocationServicesOff(bool value) {
  onMain([&] { setState(ConfigKey::iOSHasWarnedLocationServicesOff, value); });
}
void GXConfig::setDidRequestUpgradeLocationAuthorization(bool value) {
  onMain([&] { setState(ConfigKey::didRequestUpgradeLocationAuthorization, value); });
}
void GXConfig::setDidLaunchInBackground(bool value) {
  onMain([&] { setState(ConfigKey::didLaunchInBackground, value); });
}

void GXConfig::setEnableTimestampMeta(bool value) {
  // These setters go through a builder, so their change is validated, reported and persisted as
  // any update is.
  updateWithBlock([&](GXConfigBuilder& builder) { builder.setEnableTimestampMeta(value); });
}
void GXConfig::setShowsBackgroundLocationIndicator(bool value) {
  updateWithBlock(
      [&](GXConfigBuilder& builder) { builder.setShowsBackgroundLocationIndicator(value); });
}
void GXConfig::setPersistMode(int64_t value) {
  updateWithBlock([&](GXConfigBuilder& builder) { builder.setPersistMode(value); });
}
void GXConfig::setDisableAutoSyncOnCellular(bool value) {
  updateWithBlock([&](GXConfigBuilder& builder) { builder.setDisableAutoSyncOnCellular(value); });
}
void GXConfig::setAuthorization(std::shared_ptr<const GXAuthorization> value) {
  updateWithBlock([&](GXConfigBuilder& builder) { builder.setAuthorization(value); });
}

void GXConfig::incrementOdometer(double meters) {
  // Refused before going to main, so a NaN never reaches the sum.
  if (!std::isfinite(meters)) {
    GXLogWarn("Ignored an odometer increment that is not a number: {}", meters);
    return;
  }
  onMain([&] {
    double value = odometer() + meters;
    if (value < 0) {
      // A negative increment stops at zero: an odometer of 5 plus -8 gives 0.
      value = 0;
    }
    setState(ConfigKey::odometer, value);
    GXLogTagged(Info, Notice, "{:.1f}", value);
  });
}

void GXConfig::applyBuilder(const GXConfigBuilder& builder) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Taken from the builder when it sets debug, so a `heartbeatInterval` of 10 set together with
  // debug true is kept instead of raised to 60.
  bool debugAtEnd =
      builder.isDirty(ConfigKey::debug) ? std::get<bool>(builder.value(ConfigKey::debug)) : debug();
  for (ConfigKey key : GXConfigKeys::builderKeys()) {
    if (!builder.isDirty(key)) {
      continue;
    }
    ConfigValue value = validate(key, builder.value(key), debugAtEnd);
    // Refused when set, so the key keeps its current value and nothing is reported for it.
    if (templateNestsTooDeep(key, value)) {
      GXLogError("Refused {}: it nests deeper than {} levels; the key keeps its value",
                 GXConfigKeys::name(key), platform::kMaxNesting);
      continue;
    }
    if (GXConfigKeys::isEqual(value, get(key), GXConfigKeys::type(key))) {
      // An unchanged value is not reported.
      storeOverUnreadSecrets(key, value);
      continue;
    }
    if (GXConfigKeys::isObservedState(key)) {
      // `isMoving` is also a state property: its observation persists and
      // reports, then the update reports it as well.
      setState(key, value);
    } else {
      store(key, value);
    }
    // Reported after storing, so listeners read the new value.
    fire(key, value);
  }
  // Persisted once at the end, even when nothing changed.
  persistNow();
}

void GXConfig::updateWithBlock(const std::function<void(GXConfigBuilder&)>& block) {
  onMain([&] {
    GXConfigBuilder builder;
    if (block) {
      block(builder);
    }
    applyBuilder(builder);
  });
}

void GXConfig::updateWithDictionary(const platform::Dictionary& dictionary) {
  // Refused before the hop to main; only builder keys are read from the dictionary, and other
  // members are ignored.
  if (!dictionary.is_object()) {
    GXLogWarn("Ignored a configuration that is not a dictionary: {}", dictionary.type_name());
    return;
  }
  onMain([&] {
    GXConfigBuilder builder;
    for (ConfigKey key : GXConfigKeys::builderKeys()) {
      auto it = dictionary.find(GXConfigKeys::name(key));
      if (it == dictionary.end()) {
        continue;
      }
      // Converting a member copies it, and a copy recurses once per level.
      if (platform::nestsDeeperThan(*it)) {
        GXLogError("Refused {}: it nests deeper than {} levels; the key keeps its value",
                   GXConfigKeys::name(key), platform::kMaxNesting);
        continue;
      }
      if (key == ConfigKey::activityType && it->is_string()) {
        // A name string is decoded to its activity type; any other JSON type goes through
        // `setValueFromDictionary`.
        builder.setActivityType(GXConfigBuilder::decodeActivityType(it->get<std::string>()));
        continue;
      }
      builder.setValueFromDictionary(key, *it);
    }
    applyBuilder(builder);
  });
}

void GXConfig::reset(bool silent) {
  onMain([&] { resetOnMain(silent); });
}

void GXConfig::resetOnMain(bool silent) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  std::vector<std::pair<ConfigKey, ConfigValue>> changed;
  for (ConfigKey key : GXConfigKeys::builderKeys()) {
    // Each builder key goes back to its validated default.
    ConfigValue value = validate(key, GXConfigKeys::defaultValue(key), false);
    if (GXConfigKeys::isEqual(value, get(key), GXConfigKeys::type(key))) {
      storeOverUnreadSecrets(key, value);
      continue;
    }
    if (GXConfigKeys::isObservedState(key)) {
      // `setState` reports an observed-state key at once, even when `silent` is set.
      setState(key, value);
    } else {
      store(key, value);
    }
    changed.emplace_back(key, std::move(value));
  }
  // The others are reported only after every key is reset, so each listener sees the whole reset
  // state.
  if (!silent) {
    for (const auto& [key, value] : changed) {
      fire(key, value);
    }
  }
  persistNow();
}

// Persisting --------------------------------------------------------------

void GXConfig::persist() {
  onMain([this] { persistNow(); });
}

void GXConfig::persistNow() {
  GXLogDebug("");
  std::vector<uint8_t> bytes;
  {
    platform::MutexLock lock(mutex_);
    // The archive text and the keychain writes happen under the lock, so both come from the same
    // values; the user defaults write follows once it is released.
    std::string text = buildArchiveLocked();
    bytes.assign(text.begin(), text.end());
    writeSecretsLocked();
  }
  userDefaults().setData(kArchiveKey, bytes);
}

std::string GXConfig::buildArchiveLocked() const {
  std::string text = "{";
  // Keys appear in the order of `properties()`, each as "name":value, for example {"a":1,"b":"x"}.
  for (const ConfigKeyInfo& entry : GXConfigKeys::properties()) {
    size_t i = indexOf(entry.key);
    if (!fragmentValid_[i]) {
      platform::Dictionary value;
      if (const auto* module = std::get_if<ConfigModuleRef>(&values_[i])) {
        value = *module ? (*module)->settingsDictionary() : platform::Dictionary::object();
        if (*module) {
          for (const std::string& member : (*module)->secretMembers()) {
            // Tokens are left out of the archive; they live only in the keychain.
            value.erase(member);
          }
        }
      } else {
        value = GXConfigKeys::toDictionaryValue(values_[i], false);
      }
      if (entry.key == ConfigKey::headers) {
        value = withoutCredentialHeaders(std::move(value));
      }
      // The name is dumped as a JSON string so that it is quoted and escaped the way the reader
      // expects.
      fragments_[i] = dumpJson(platform::Dictionary(entry.name)) + ":" + dumpJson(value);
      fragmentValid_[i] = true;
    }
    // No comma before the first fragment, since the text is just "{" at that point.
    if (text.size() > 1) {
      text += ',';
    }
    text += fragments_[i];
  }
  text += '}';
  return text;
}

void GXConfig::writeSecretsLocked() {
  // Credential headers ("Authorization", "Cookie" and the like).
  const platform::Dictionary headers = credentialHeaders(
      GXConfigKeys::toDictionaryValue(values_[indexOf(ConfigKey::headers)], false));
  const std::string headersValue = headers.empty() ? std::string() : dumpJson(headers);
  const std::string headersEntry = headersSecretEntry();
  auto headersWritten = keychainWritten_.find(headersEntry);
  // Written only when the value differs from what was last written; a failed write leaves the
  // record alone, so the next persist tries again.
  if (headersWritten == keychainWritten_.end() || headersWritten->second != headersValue) {
    platform::Keychain& keychain = platform::Keychain::shared();
    // No credential headers removes the keychain entry instead of storing "".
    if (headersValue.empty() ? keychain.remove(headersEntry)
                             : keychain.set(headersEntry, headersValue)) {
      keychainWritten_[headersEntry] = headersValue;
    } else {
      GXLogError("Failed to store the credential headers in the keychain");
    }
  }

  const auto* current = std::get_if<ConfigModuleRef>(&values_[indexOf(ConfigKey::authorization)]);
  // Tokens are written only when the authorization reference has changed since the last complete
  // write.
  if (current == nullptr || !*current || *current == secretsWrittenFor_) {
    return;
  }
  platform::Dictionary settings = (*current)->settingsDictionary();
  platform::Keychain& keychain = platform::Keychain::shared();
  bool allWritten = true;
  for (const std::string& member : (*current)->secretMembers()) {
    std::string entry = secretEntry(member);
    std::string value;
    if (auto it = settings.find(member); it != settings.end() && it->is_string()) {
      value = it->get<std::string>();
    }
    auto written = keychainWritten_.find(entry);
    if (written != keychainWritten_.end() && written->second == value) {
      continue;
    }
    // An empty token removes its entry.
    bool ok = value.empty() ? keychain.remove(entry) : keychain.set(entry, value);
    if (ok) {
      keychainWritten_[entry] = value;
    } else {
      allWritten = false;
      GXLogError("Failed to store the authorization {} in the keychain", member);
    }
  }
  // Only a complete write counts: after a partial failure the reference stays unmarked and every
  // differing token is tried again on the next persist.
  if (allWritten) {
    secretsWrittenFor_ = *current;
    secretsUnread_ = false;
  }
}

// Reboot check ------------------------------------------------------------

bool GXConfig::didDeviceReboot() {
  // Runs once per instance; later calls answer the stored result.
  std::call_once(rebootOnce_, [this] {
    int64_t up = uptime();
    if (up < 0) {
      GXLogWarn("The boot time cannot be read: reboot check skipped");
      didDeviceReboot_ = false;
      return;
    }
    // Absolute time minus uptime is the boot moment, truncated and clamped into 32 bits.
    double boot = std::trunc(platform::Clock::shared().absoluteTime() - static_cast<double>(up));
    auto bootTime = static_cast<int32_t>(std::clamp<double>(
        boot, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    platform::UserDefaults& defaults = userDefaults();
    int32_t previous = defaults.int32ForKey(kPreviousRebootDateKey);
    if (previous == 0) {
      // On the first run there is nothing stored yet, so the difference is 0 and no reboot is
      // reported.
      previous = bootTime;
    }
    // More than 10 seconds of drift counts as a reboot: a stored 700000000 against 700000005 is
    // the same boot, against 700003600 a new one.
    didDeviceReboot_ = previous == 0 || std::llabs(static_cast<int64_t>(bootTime) - previous) > 10;
    // Stored every launch, so the next launch compares against this boot.
    defaults.setInt32(kPreviousRebootDateKey, bootTime);
    GXLogDebug("{}", didDeviceReboot_ ? 1 : 0);
  });
  return didDeviceReboot_;
}

}  // namespace gx
