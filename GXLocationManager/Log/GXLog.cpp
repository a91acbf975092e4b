#include "GXLocationManager/Log/GXLog.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "Platform/Clock.hpp"

namespace gx {

std::atomic<uint32_t> GXLog::mask_{0xFFFFFFFFu};

GXLog& GXLog::sharedInstance() {
  static GXLog* log = new GXLog();
  return *log;
}

GXLog::GXLog() = default;

uint32_t GXLog::maskForLevel(int64_t level) {
  switch (level) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 3;
    case 3:
      return 7;
    case 4:
      return 15;
    case 5:
      return 31;
    default:
      return 0xFFFFFFFFu;
  }
}

void GXLog::setLogLevel(int64_t level) { mask_.store(maskForLevel(level)); }

void GXLog::write(LogFlag flag, std::string_view tag, const char* function, std::string message) {
  LogMessage line;
  line.flag = flag;
  line.asynchronous = flag != LogFlag::Error;
  line.context = tag.empty() ? 0 : kTaggedContext;
  line.function = function;
  line.tag = std::string(tag);
  line.message = std::move(message);
  line.timestamp = platform::Clock::shared().now();

  if (systemLog_.load()) {
    static std::shared_ptr<spdlog::logger> system = [] {
      auto logger = spdlog::stderr_logger_mt("trailkeep");
      logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
      logger->set_level(spdlog::level::trace);
      return logger;
    }();
    spdlog::level::level_enum level = spdlog::level::info;
    switch (flag) {
      case LogFlag::Error:
        level = spdlog::level::err;
        break;
      case LogFlag::Warning:
        level = spdlog::level::warn;
        break;
      case LogFlag::Info:
        level = spdlog::level::info;
        break;
      case LogFlag::Debug:
        level = spdlog::level::debug;
        break;
      case LogFlag::Verbose:
        level = spdlog::level::trace;
        break;
    }
    system->log(level, "[{}] {}", line.function, line.message);
  }

  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks = sinks_;
  }
  for (const auto& sink : sinks) {
    (*sink)(line);
  }
}

std::shared_ptr<GXLog::Sink> GXLog::addSink(Sink sink) {
  auto token = std::make_shared<Sink>(std::move(sink));
  std::lock_guard lock(mutex_);
  sinks_.push_back(token);
  return token;
}

void GXLog::removeSink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard lock(mutex_);
  std::erase(sinks_, sink);
}

void GXLog::setSystemLogEnabled(bool enabled) { systemLog_.store(enabled); }

}  // namespace gx
