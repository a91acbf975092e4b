/*
 * Builds one database row from a log line, casting its level flag to an int.
 */
#include "GXLocationManager/Log/GXDBLogEntry.hpp"

namespace gx {

GXDBLogEntry::GXDBLogEntry(const LogMessage& line)
    : context(line.context),
      level(static_cast<int>(line.flag)),
      message(line.message),
      timestamp(line.timestamp) {}

}  // namespace gx
