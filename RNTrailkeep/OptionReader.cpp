/*
 * Turns one script option dictionary into typed calls. Each reader method looks up its key through
 * `entry`, converts the value with DictionaryReader and passes it to the caller's `apply`, or
 * records a refusal instead. `problem_` is set either by the constructor, when the options are
 * neither a dictionary nor null, or by `refuse`, and it keeps only its first message. `options_`
 * is a reference, so the dictionary must outlive the reader.
 */
#include "RNTrailkeep/OptionReader.hpp"

#include "GXLocationManager/Util/DictionaryReader.hpp"

namespace gx {
OptionReader::OptionReader(const platform::Dictionary& options) : options_(options) {
  if (!options.is_object() && !options.is_null()) {
    problem_ = "Invalid options: expected a dictionary, got " + DictionaryReader::text(options);
  }
}

const platform::Dictionary* OptionReader::entry(const char* key) const {
  return DictionaryReader::member(options_, key);
}

void OptionReader::refuse(const char* key, const char* expected,
                          const platform::Dictionary& value) {
  // Later refusals leave the first message in place. If both "radius" and "latitude" are wrong,
  // `problem()` names whichever was read first. After a constructor problem, it names no entry at
  // all.
  if (!problem_) {
    problem_ = std::string("Invalid option \"") + key + "\": expected " + expected + ", got " +
               DictionaryReader::text(value);
  }
}

void OptionReader::number(const char* key, const std::function<void(double)>& apply) {
  if (const platform::Dictionary* value = entry(key)) {
    if (auto n = DictionaryReader::number(*value)) {
      apply(*n);
    } else {
      refuse(key, "a number", *value);
    }
  }
}

void OptionReader::int32(const char* key, const std::function<void(int32_t)>& apply) {
  if (const platform::Dictionary* value = entry(key)) {
    if (auto n = DictionaryReader::int32(*value)) {
      apply(*n);
    } else {
      refuse(key, "a whole number", *value);
    }
  }
}

void OptionReader::flag(const char* key, const std::function<void(bool)>& apply) {
  if (const platform::Dictionary* value = entry(key)) {
    if (auto b = DictionaryReader::flag(*value)) {
      apply(*b);
    } else {
      refuse(key, "a boolean", *value);
    }
  }
}

void OptionReader::extras(const char* key,
                          const std::function<void(const platform::Dictionary&)>& apply) {
  const platform::Dictionary* value = entry(key);
  if (value == nullptr || value->is_null()) {
    return;
  }
  if (value->is_object()) {
    apply(*value);
  } else {
    refuse(key, "a dictionary", *value);
  }
}

}  // namespace gx
