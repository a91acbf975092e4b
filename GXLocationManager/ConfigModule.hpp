#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "GXLocationManager/GXConfigKeys.hpp"
#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// The base of a nested configuration group: a setting whose value is an
// object with a dictionary form of its own (the `authorization` key). Modules
// are values: the configuration replaces one as a whole and shares it as
// `std::shared_ptr<const ...>`, so an instance is never changed once stored.
// Every operation is safe from any thread.
class ConfigModule {
 public:
  ConfigModule() = default;
  virtual ~ConfigModule() = default;

  // A plain module; the dictionary is ignored. Subclasses offer their own.
  static std::shared_ptr<const ConfigModule> createWithDictionary(
      const platform::Dictionary& dictionary);

  platform::Dictionary toDictionary() const { return toDictionary(false); }
  // The module's dictionary form; `redact` shortens its secrets. The base
  // answers an empty dictionary.
  virtual platform::Dictionary toDictionary(bool redact) const;
  // Every setting of the module under its dictionary name, secrets included,
  // whatever their values: what the configuration archives (without the
  // secrets) and hands to change listeners. The base answers an empty
  // dictionary.
  virtual platform::Dictionary settingsDictionary() const;
  // Members of `settingsDictionary` that must live in the keychain, never in
  // user defaults.
  virtual std::vector<std::string> secretMembers() const;
  // Value equality. The base: another plain module.
  virtual bool isEqual(const ConfigModule& other) const;

  // How a module reads a setting from a dictionary: the member `key` when it
  // is present, not null, and of `type`'s kind (a number for the numeric and
  // boolean types; a boolean does not count as a number) and nested at most
  // `platform::kMaxNesting` levels; otherwise `defaultValue`.
  static platform::Dictionary valueFromDictionary(const platform::Dictionary& dictionary,
                                                  std::string_view key, ConfigType type,
                                                  const platform::Dictionary& defaultValue);
};

}  // namespace gx
