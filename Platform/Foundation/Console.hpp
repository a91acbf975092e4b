#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// The platform console (what the app prints for a developer, apart from the
// engine's leveled log). Lines go to stderr unless a sink takes them or a test
// captures them. Safe from any thread.
class Console {
 public:
  static Console& shared();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void print(const std::string& line);

  // Lines go to `sink` in place of stderr (none: stderr again), one call at a
  // time, in order, on the printing thread. The sink must not print here.
  void setSink(std::function<void(const std::string&)> sink);

  // Test controls: while capturing, lines are kept instead of printed.
  void startCapture();
  std::vector<std::string> stopCapture();
  std::vector<std::string> captured() const;
  // True when a captured line contains `text`.
  bool contains(const std::string& text) const;

 private:
  Console() = default;

  mutable platform::Mutex mutex_;
  bool capturing_ GUARDED_BY(mutex_) = false;
  std::function<void(const std::string&)> sink_ GUARDED_BY(mutex_);
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

}  // namespace platform
