#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gx {

// Level flags of a log line; the level mask is a set of these bits.
enum class LogFlag : uint32_t { Error = 1, Warning = 2, Info = 4, Debug = 8, Verbose = 16 };

// One log line as it leaves the caller: what every logger receives.
struct LogMessage {
  LogFlag flag = LogFlag::Info;
  // NO for error lines: the system log writes them before the call returns.
  // The log database takes every line without making the caller wait.
  bool asynchronous = true;
  // 2905 when the line carries a tag, 0 otherwise.
  int context = 0;
  // The call site's function name; it points at static storage (`__func__`),
  // so a line never copies it.
  std::string_view function;
  // "", "notice", "ok", "on", "off", "header" or "dump".
  std::string tag;
  std::string message;
  // Seconds since 1970 on the platform clock.
  double timestamp = 0;
};

namespace LogTag {
inline constexpr std::string_view None = "";
inline constexpr std::string_view Notice = "notice";
inline constexpr std::string_view Ok = "ok";
inline constexpr std::string_view On = "on";
inline constexpr std::string_view Off = "off";
inline constexpr std::string_view Header = "header";
inline constexpr std::string_view Dump = "dump";
}  // namespace LogTag

}  // namespace gx
