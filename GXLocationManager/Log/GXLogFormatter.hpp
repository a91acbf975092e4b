#pragma once

#include <string>

#include "GXLocationManager/Log/LogMessage.hpp"

namespace gx {

// Renders a log line for people: an emoji chosen by the line's tag (or, for
// an untagged line, by its level) before the function name and the message,
// a box around "header" lines and the bare message for "dump" lines. The
// system log and the log database get the same text. Stateless; safe from
// any thread.
class GXLogFormatter {
 public:
  // 59 box-drawing bars after the corner, in the "header" box.
  static constexpr int kBorderWidth = 59;

  std::string formatLogMessage(const LogMessage& line) const;
};

}  // namespace gx
