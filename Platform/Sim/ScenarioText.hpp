#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "Platform/Foundation/Error.hpp"

namespace platform::sim {

// Reading helpers shared by the scenario files: one error form naming the
// file and the line, numbers and ISO 8601 times read without the locale.
// Pure functions; safe from any thread.
class ScenarioText {
 public:
  // The domain of every scenario error.
  static constexpr const char* kErrorDomain = "Scenario";

  // Reads a whole file; on failure sets an error naming it.
  static bool readFile(const std::string& path, std::string& text, Error& error);
  // The 1-based line holding byte `offset` of `text`.
  static int lineAt(const std::string& text, ptrdiff_t offset);
  // "name:line: message" with code 1 (the line in userInfo "line").
  static Error error(const std::string& name, int line, const std::string& message);
  // A finite decimal number, nothing else (spaces around allowed).
  static std::optional<double> number(const std::string& text);
  // "YYYY-MM-DDTHH:MM:SS[.fff](Z|+hh:mm|-hh:mm)"; without a zone, UTC.
  // Seconds since 1970.
  static std::optional<double> isoTime(const std::string& text);
};

}  // namespace platform::sim
