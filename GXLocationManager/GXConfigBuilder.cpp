/*
 * Holds one value per configuration property in an array indexed by key ordinal, plus a bitset of
 * the keys set since construction. Getters read that array, and setters write it and set the key's
 * bit. Defaults, names, types and conversions all come from the GXConfigKeys table, which the
 * constructor walks to fill every slot. A caller sets values through the typed setters, setValue
 * or setValueFromDictionary, and then eachDirtyProperty reports only the marked keys with their
 * current values. Typed getters never fail: a slot holding another alternative yields zero, false,
 * an empty string or a fresh empty container.
 */
#include "GXLocationManager/GXConfigBuilder.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/AsciiText.hpp"

namespace gx {

namespace {

// The variant alternative each type code is held in.
bool holdsType(const ConfigValue& value, ConfigType type) {
  // Container keys also need a non-null pointer of the right JSON shape, so an object given for an
  // Array key fails. UInt64, Float and Unknown never match, so setValue falls back to the default
  // for them.
  switch (type) {
    case ConfigType::String:
      return std::holds_alternative<std::string>(value);
    case ConfigType::Int32:
      return std::holds_alternative<int32_t>(value);
    case ConfigType::Bool:
      return std::holds_alternative<bool>(value);
    case ConfigType::Double:
      return std::holds_alternative<double>(value);
    case ConfigType::Int64:
      return std::holds_alternative<int64_t>(value);
    case ConfigType::Dictionary:
    case ConfigType::Array:
      return std::holds_alternative<DictionaryRef>(value) && std::get<DictionaryRef>(value) &&
             (type == ConfigType::Array ? std::get<DictionaryRef>(value)->is_array()
                                        : std::get<DictionaryRef>(value)->is_object());
    case ConfigType::Module:
      return std::holds_alternative<ConfigModuleRef>(value) && std::get<ConfigModuleRef>(value);
    case ConfigType::UInt64:
    case ConfigType::Float:
    case ConfigType::Unknown:
      break;
  }
  return false;
}

}  // namespace

GXConfigBuilder::GXConfigBuilder() {
  // Fills all kPropertyCount slots, state properties included. dirty_ starts with every bit clear.
  applyDefaults();
}

void GXConfigBuilder::applyDefaults() {
  // Walks every row, not only the settings, and leaves dirty_ alone, so keys set earlier stay
  // marked while their values revert.
  for (const ConfigKeyInfo& entry : GXConfigKeys::properties()) {
    values_[indexOf(entry.key)] = GXConfigKeys::defaultValue(entry.key);
  }
}

bool GXConfigBuilder::setDirty(std::string_view name) {
  auto key = GXConfigKeys::find(name);
  // A state-only name such as "enabled" is found by find but refused here.
  if (!key || !GXConfigKeys::isSetting(*key)) {
    GXLogError("No configuration key named {}", name);
    return false;
  }
  setDirty(*key);
  return true;
}

void GXConfigBuilder::setDirty(ConfigKey key) {
  dirty_.set(indexOf(key));
}

bool GXConfigBuilder::isDirty(ConfigKey key) const {
  return dirty_.test(indexOf(key));
}

void GXConfigBuilder::eachDirtyProperty(const DirtyCallback& callback) const {
  // Only builderKeys are walked, so a state-only key marked through setDirty(ConfigKey) or
  // setValue is never reported.
  for (ConfigKey key : GXConfigKeys::builderKeys()) {
    if (dirty_.test(indexOf(key))) {
      callback(GXConfigKeys::name(key), values_[indexOf(key)], GXConfigKeys::type(key));
    }
  }
}

const ConfigValue& GXConfigBuilder::value(ConfigKey key) const {
  return values_[indexOf(key)];
}

void GXConfigBuilder::setValue(ConfigKey key, ConfigValue value) {
  // Example: setValue(desiredAccuracy, int64_t{5}) holds int64 for a Double key, so it stores the
  // default -1.0 and still marks the key.
  if (!holdsType(value, GXConfigKeys::type(key))) {
    // An absent module, or a value of another kind, stands for "back to the
    // default" as an absent object does on the platform.
    value = GXConfigKeys::defaultValue(key);
  }
  values_[indexOf(key)] = std::move(value);
  dirty_.set(indexOf(key));
}

bool GXConfigBuilder::setValueFromDictionary(ConfigKey key, const platform::Dictionary& value) {
  // A null member keeps the stored value and only sets the bit.
  if (value.is_null()) {
    setDirty(key);
    return true;
  }
  auto converted = GXConfigKeys::fromDictionaryValue(key, value);
  // On a failed conversion no bit is set and the value is untouched; fromDictionaryValue has
  // already logged.
  if (!converted) {
    return false;
  }
  setValue(key, std::move(*converted));
  return true;
}

std::string GXConfigBuilder::stringValue(ConfigKey key) const {
  const auto* v = std::get_if<std::string>(&values_[indexOf(key)]);
  return v ? *v : std::string();
}

int32_t GXConfigBuilder::int32Value(ConfigKey key) const {
  const auto* v = std::get_if<int32_t>(&values_[indexOf(key)]);
  return v ? *v : 0;
}

bool GXConfigBuilder::boolValue(ConfigKey key) const {
  const auto* v = std::get_if<bool>(&values_[indexOf(key)]);
  return v ? *v : false;
}

double GXConfigBuilder::doubleValue(ConfigKey key) const {
  const auto* v = std::get_if<double>(&values_[indexOf(key)]);
  return v ? *v : 0;
}

int64_t GXConfigBuilder::int64Value(ConfigKey key) const {
  const auto* v = std::get_if<int64_t>(&values_[indexOf(key)]);
  return v ? *v : 0;
}

platform::Dictionary GXConfigBuilder::dictionaryValue(ConfigKey key) const {
  // A null pointer or another alternative yields a new empty container shaped by the key's type.
  const auto* v = std::get_if<DictionaryRef>(&values_[indexOf(key)]);
  if (v && *v) {
    return **v;
  }
  return GXConfigKeys::type(key) == ConfigType::Array ? platform::Dictionary::array()
                                                      : platform::Dictionary::object();
}

std::shared_ptr<const GXAuthorization> GXConfigBuilder::authorizationValue(ConfigKey key) const {
  const auto* v = std::get_if<ConfigModuleRef>(&values_[indexOf(key)]);
  // A module of another class casts to null and, like an absent one, is answered with a newly made
  // default authorization.
  auto module = v ? std::dynamic_pointer_cast<const GXAuthorization>(*v) : nullptr;
  return module ? module : std::make_shared<const GXAuthorization>();
}

void GXConfigBuilder::eachProperty(const PropertyCallback& callback) {
  for (ConfigKey key : GXConfigKeys::builderKeys()) {
    callback(GXConfigKeys::name(key), GXConfigKeys::type(key));
  }
}

// find searches state rows too, so their type codes come back as well.
ConfigType GXConfigBuilder::getPropertyType(std::string_view name) {
  auto key = GXConfigKeys::find(name);
  return key ? GXConfigKeys::type(*key) : ConfigType::Unknown;
}

double GXConfigBuilder::decodeDesiredAccuracy(double value) {
  // NaN and both infinities fall to -1 before truncation.
  if (!std::isfinite(value)) {
    return -1;
  }
  // Examples: 99.9 truncates to 99 and gives -1, 100.7 gives 100, and -2.5 gives -2.
  double truncated = std::trunc(value);
  if (truncated == 10 || truncated == 100 || truncated == 1000 || truncated == 3000 ||
      truncated == -2) {
    return truncated;
  }
  return -1;
}

int64_t GXConfigBuilder::decodeActivityType(std::string_view name) {
  // Example: "FITNESS" lowercases to "fitness" and gives 3, while "" gives 1.
  const std::string text = platform::asciiLowercase(name);
  if (text == "automotivenavigation") {
    return 2;
  }
  if (text == "fitness") {
    return 3;
  }
  if (text == "othernavigation") {
    return 4;
  }
  if (text == "airborne") {
    return 5;
  }
  return 1;
}

}  // namespace gx
