/*
 * Gives the base module's empty forms and the reader that every module uses to take a member of a
 * given kind from a dictionary.
 */
#include "GXLocationManager/ConfigModule.hpp"

#include <typeinfo>

#include "GXLocationManager/Log/GXLog.hpp"

namespace gx {

std::shared_ptr<const ConfigModule> ConfigModule::createWithDictionary(
    const platform::Dictionary& /*dictionary*/) {
  return std::make_shared<const ConfigModule>();
}

platform::Dictionary ConfigModule::toDictionary(bool /*redact*/) const {
  return platform::Dictionary::object();
}

platform::Dictionary ConfigModule::settingsDictionary() const {
  return platform::Dictionary::object();
}

std::vector<std::string> ConfigModule::secretMembers() const {
  return {};
}

bool ConfigModule::isEqual(const ConfigModule& other) const {
  // Compares dynamic types, so a subclass never equals a plain module, while two plain modules
  // always match.
  return typeid(*this) == typeid(other);
}

platform::Dictionary ConfigModule::valueFromDictionary(const platform::Dictionary& dictionary,
                                                       std::string_view key, ConfigType type,
                                                       const platform::Dictionary& defaultValue) {
  if (!dictionary.is_object()) {
    return defaultValue;
  }
  auto it = dictionary.find(key);
  // A missing or null member falls back to the default without a log line; only depth and kind are
  // checked after this.
  if (it == dictionary.end() || it->is_null()) {
    return defaultValue;
  }
  // Answering the member copies it, and a copy recurses once per level.
  if (platform::nestsDeeperThan(*it)) {
    GXLogError("Refused {}: it nests deeper than {} levels", key, platform::kMaxNesting);
    return defaultValue;
  }
  // The kinds are matched loosely: Bool also takes a number, every numeric type takes any number,
  // Module takes any object, and Unknown never matches. For example, "3600" read as Double gives
  // the default, because text is not a number.
  bool matches = false;
  switch (type) {
    case ConfigType::String:
      matches = it->is_string();
      break;
    case ConfigType::Bool:
      matches = it->is_boolean() || it->is_number();
      break;
    case ConfigType::Int32:
    case ConfigType::UInt64:
    case ConfigType::Double:
    case ConfigType::Float:
    case ConfigType::Int64:
      matches = it->is_number();
      break;
    case ConfigType::Dictionary:
      matches = it->is_object();
      break;
    case ConfigType::Array:
      matches = it->is_array();
      break;
    case ConfigType::Module:
      matches = it->is_object();
      break;
    case ConfigType::Unknown:
      break;
  }
  return matches ? *it : defaultValue;
}

}  // namespace gx
