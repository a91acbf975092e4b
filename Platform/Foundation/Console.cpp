/*
 * Sends each printed line to exactly one place: the capture buffer while capturing, else the sink
 * when one is set, else stderr. One mutex covers the flag, the sink and the buffer.
 */
#include "Platform/Foundation/Console.hpp"

#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MutexLock.hpp"

#include <cstdio>
#include <utility>

namespace platform {

Console& Console::shared() {
  return platform::LeakedSingleton<Console>::instance(
      [] { return std::unique_ptr<Console>(new Console()); });
}

void Console::print(const std::string& line) {
  platform::MutexLock lock(mutex_);
  if (capturing_) {
    lines_.push_back(line);
    return;
  }
  // The sink runs with mutex_ held, so a sink that printed here would try to take the same mutex
  // again.
  if (sink_) {
    sink_(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void Console::setSink(std::function<void(const std::string&)> sink) {
  platform::MutexLock lock(mutex_);
  sink_ = std::move(sink);
}

void Console::startCapture() {
  platform::MutexLock lock(mutex_);
  capturing_ = true;
  lines_.clear();
}

std::vector<std::string> Console::stopCapture() {
  platform::MutexLock lock(mutex_);
  capturing_ = false;
  std::vector<std::string> lines;
  // Swapping leaves lines_ empty for the next capture.
  lines.swap(lines_);
  return lines;
}

std::vector<std::string> Console::captured() const {
  platform::MutexLock lock(mutex_);
  return lines_;
}

bool Console::contains(const std::string& text) const {
  platform::MutexLock lock(mutex_);
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace platform
