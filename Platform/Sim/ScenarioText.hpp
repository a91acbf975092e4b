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

  // Scenario files are small; anything larger is a mistake.
  static constexpr size_t kMaximumFile = size_t{64} << 20;

  // Reads a whole regular file of at most `limit` bytes; on failure sets an
  // error naming it. A FIFO, a device or a directory is refused without
  // waiting on it, and a larger file without reading past the limit.
  static bool readFile(const std::string& path, std::string& text, Error& error,
                       size_t limit = kMaximumFile);
  // The 1-based line holding byte `offset` of `text`.
  static int lineAt(const std::string& text, ptrdiff_t offset);
  // "name:line: message" with code 1 (the line in userInfo "line").
  static Error error(const std::string& name, int line, const std::string& message);
  // A finite decimal number, nothing else (spaces around allowed).
  static std::optional<double> number(const std::string& text);
  // "YYYY-MM-DDTHH:MM:SS[.fff](Z|+hh:mm|-hh:mm)"; without a zone, UTC.
  // Seconds since 1970; none for text of another form, and for a moment
  // that does not exist (a day its month does not have, hour 25), when
  // `wellFormed` (if given) is set.
  static std::optional<double> isoTime(const std::string& text, bool* wellFormed = nullptr);
};

}  // namespace platform::sim
