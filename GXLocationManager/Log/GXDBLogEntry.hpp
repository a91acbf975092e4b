#pragma once

#include <string>

#include "GXLocationManager/Log/LogMessage.hpp"

namespace gx {

// One row of the log database, waiting in the database logger's pending list
// until the next save. A plain value; safe to copy between threads.
struct GXDBLogEntry {
  GXDBLogEntry() = default;
  // The line's context, level flag, message text and time.
  explicit GXDBLogEntry(const LogMessage& line);

  int context = 0;
  // The line's level flag: 1, 2, 4, 8 or 16.
  int level = 0;
  std::string message;
  // Seconds since 1970.
  double timestamp = 0;
};

}  // namespace gx
