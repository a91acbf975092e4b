#include "Platform/Foundation/Console.hpp"

#include <cstdio>
#include <utility>

namespace platform {

Console& Console::shared() {
  static Console* console = new Console();
  return *console;
}

void Console::print(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (capturing_) {
    lines_.push_back(line);
    return;
  }
  if (sink_) {
    sink_(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void Console::setSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void Console::startCapture() {
  std::lock_guard lock(mutex_);
  capturing_ = true;
  lines_.clear();
}

std::vector<std::string> Console::stopCapture() {
  std::lock_guard lock(mutex_);
  capturing_ = false;
  std::vector<std::string> lines;
  lines.swap(lines_);
  return lines;
}

std::vector<std::string> Console::captured() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Console::contains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace platform
