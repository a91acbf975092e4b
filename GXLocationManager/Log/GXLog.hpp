#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace gx {

enum class LogFlag : uint32_t { Error = 1, Warning = 2, Info = 4, Debug = 8, Verbose = 16 };

// One log line as it leaves the caller.
struct LogMessage {
  LogFlag flag = LogFlag::Info;
  // Error lines are written synchronously, every other line asynchronously.
  bool asynchronous = true;
  // 2905 when the line carries a tag, 0 otherwise.
  int context = 0;
  std::string function;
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

// The engine's log facade. Lines are made with the GXLog* macros below, which
// test the level mask before anything is formatted; outside text (a script's
// message, an identifier, a server reply) is always an argument, never the
// format. Safe from any thread.
class GXLog {
 public:
  using Sink = std::function<void(const LogMessage&)>;
  static constexpr int kTaggedContext = 2905;

  static GXLog& sharedInstance();
  GXLog(const GXLog&) = delete;
  GXLog& operator=(const GXLog&) = delete;

  static bool passes(LogFlag flag) {
    return (mask_.load(std::memory_order_relaxed) & static_cast<uint32_t>(flag)) != 0;
  }
  static uint32_t mask() { return mask_.load(); }
  // 0 none, 1 error, 2 + warning, 3 + info, 4 + debug, 5 + verbose; any other
  // value lets every line pass.
  static uint32_t maskForLevel(int64_t level);
  void setLogLevel(int64_t level);

  // Hands a formatted line to every sink. Callers use the macros.
  void write(LogFlag flag, std::string_view tag, const char* function, std::string message);

  // Sinks receive every line that passed the mask, on the logging thread.
  // `addSink` answers a token for `removeSink`.
  std::shared_ptr<Sink> addSink(Sink sink);
  void removeSink(const std::shared_ptr<Sink>& sink);
  // Whether lines also go to the system log (stderr); tests turn it off.
  void setSystemLogEnabled(bool enabled);

 private:
  GXLog();

  static std::atomic<uint32_t> mask_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Sink>> sinks_;
  std::atomic<bool> systemLog_{true};
};

}  // namespace gx

#define GXLOG_LINE(flag, tag, ...)                                                   \
  do {                                                                               \
    if (::gx::GXLog::passes(flag)) {                                                 \
      ::gx::GXLog::sharedInstance().write(flag, tag, __func__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                \
  } while (0)

#define GXLogError(...) GXLOG_LINE(::gx::LogFlag::Error, ::gx::LogTag::None, __VA_ARGS__)
#define GXLogWarn(...) GXLOG_LINE(::gx::LogFlag::Warning, ::gx::LogTag::None, __VA_ARGS__)
#define GXLogInfo(...) GXLOG_LINE(::gx::LogFlag::Info, ::gx::LogTag::None, __VA_ARGS__)
#define GXLogDebug(...) GXLOG_LINE(::gx::LogFlag::Debug, ::gx::LogTag::None, __VA_ARGS__)
#define GXLogVerbose(...) GXLOG_LINE(::gx::LogFlag::Verbose, ::gx::LogTag::None, __VA_ARGS__)
// A tagged line: GXLogTagged(Info, On, "Started {}", name).
#define GXLogTagged(level, tag, ...) \
  GXLOG_LINE(::gx::LogFlag::level, ::gx::LogTag::tag, __VA_ARGS__)
