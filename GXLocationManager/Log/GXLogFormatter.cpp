/*
 * Turns a log line into the text people read. The fixed tags are checked first: four of them put
 * an emoji in front of the function name and message, "header" wraps the line in a box and "dump"
 * keeps only the bare message. Any other tag, empty or unknown, falls through to an emoji chosen
 * by level.
 */
#include "GXLocationManager/Log/GXLogFormatter.hpp"

namespace gx {

namespace {

// The corner is followed by kBorderWidth double bars, so with 59 bars each border is 60 characters
// wide.
std::string border(const char* corner) {
  std::string text = corner;
  for (int i = 0; i < GXLogFormatter::kBorderWidth; ++i) {
    text += "\u2550";
  }
  return text;
}

std::string prefixed(const char* prefix, const LogMessage& line) {
  std::string text = prefix;
  text.reserve(text.size() + line.function.size() + 1 + line.message.size());
  text += line.function;
  text += ' ';
  text += line.message;
  return text;
}

}  // namespace

std::string GXLogFormatter::formatLogMessage(const LogMessage& line) const {
  const std::string& tag = line.tag;
  if (tag == LogTag::Notice) {
    return prefixed("\U0001F535", line);
  }
  if (tag == LogTag::Ok) {
    return prefixed("\u2705", line);
  }
  if (tag == LogTag::On) {
    return prefixed("\U0001F3BE", line);
  }
  if (tag == LogTag::Off) {
    return prefixed("\U0001F534", line);
  }
  if (tag == LogTag::Header) {
    // Function-local statics are built once, on the first header line, and that start-up is
    // thread-safe.
    static const std::string top = border("\u2554");
    static const std::string bottom = border("\u255A");
    std::string text = "\n" + top + "\n\u2551 ";
    text += line.function;
    text += ' ';
    text += line.message;
    text += '\n';
    text += bottom;
    return text;
  }
  if (tag == LogTag::Dump) {
    return line.message;
  }
  // Debug, Verbose and Info lines all get the information sign.
  switch (line.flag) {
    case LogFlag::Error:
      return prefixed("\u203C\uFE0F", line);
    case LogFlag::Warning:
      return prefixed("\u26A0\uFE0F", line);
    default:
      return prefixed("\u2139\uFE0F", line);
  }
}

}  // namespace gx
