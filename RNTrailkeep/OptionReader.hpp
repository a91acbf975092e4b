#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// Reads the entries of one option dictionary from the script by kind. An
// absent entry is skipped (the record keeps its default); a present entry of
// another kind (a null, a text where a number belongs) is not applied and is
// remembered as the dictionary's first problem, so the caller can refuse the
// call or warn, never silently run with a default the script did not ask
// for. A JSON null "extras" counts as absent: it means no extras. Not
// thread-safe; use one per call.
class OptionReader {
 public:
  // `options` may be a dictionary or null (no options); anything else is
  // itself the problem.
  explicit OptionReader(const platform::Dictionary& options);

  void number(const char* key, const std::function<void(double)>& apply);
  void int32(const char* key, const std::function<void(int32_t)>& apply);
  // A boolean, or a number read as one.
  void flag(const char* key, const std::function<void(bool)>& apply);
  void extras(const char* key, const std::function<void(const platform::Dictionary&)>& apply);

  // "Invalid option "<key>": expected <kind>, got <value>", for the first
  // entry that was refused; none while every entry fit.
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  const platform::Dictionary* entry(const char* key) const;
  void refuse(const char* key, const char* expected, const platform::Dictionary& value);

  const platform::Dictionary& options_;
  std::optional<std::string> problem_;
};

}  // namespace gx
