#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Log/LogMessage.hpp"

namespace testsupport {

// Keeps the engine log's lines from `start` until `stop` (or destruction), for
// a test to count. Header only: the shared support library links the platform
// alone, and only the engine's and the bridge's tests log through the engine.
// Safe from any thread: lines arrive on whichever thread logs them.
class LogCapture {
 public:
  LogCapture() = default;
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Starts taking lines; the lines kept so far stay.
  void start() {
    stop();
    sink_ = gx::GXLog::sharedInstance().addSink([this](const gx::LogMessage& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  void stop() {
    if (sink_) {
      gx::GXLog::sharedInstance().removeSink(sink_);
      sink_.reset();
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  // Lines for which `match` answers true.
  size_t count(const std::function<bool(const gx::LogMessage&)>& match) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), match));
  }
  // Lines at any level whose message contains `text`.
  size_t countLines(const std::string& text) const {
    return count(
        [&](const gx::LogMessage& line) { return line.message.find(text) != std::string::npos; });
  }
  // Lines logged at `flag` whose message contains `text`.
  size_t countLines(gx::LogFlag flag, const std::string& text) const {
    return count([&](const gx::LogMessage& line) {
      return line.flag == flag && line.message.find(text) != std::string::npos;
    });
  }

 private:
  std::shared_ptr<gx::GXLog::Sink> sink_;
  mutable std::mutex mutex_;
  std::vector<gx::LogMessage> lines_;
};

}  // namespace testsupport
