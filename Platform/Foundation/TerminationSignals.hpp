#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/Foundation/ConditionVariable.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace platform {

// Turns SIGINT and SIGTERM into a request to terminate the app, as the system
// asks an app to end. It blocks both signals in the calling thread (and so in
// every thread started after it: construct it before any other thread) and
// waits for them on a thread of its own, so the request is handled as
// ordinary code, never inside a signal handler. Owned by the application
// main; the signal thread is joined on destruction, and the signals stay
// blocked so that a late one cannot kill the process half-way through its
// shutdown. Every operation is safe from any thread.
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Called on the signal thread when the first signal arrives.
  void setHandler(std::function<void(int signal)> handler);

  bool requested() const { return signal_.load() != 0; }
  // The signal that asked, or 0.
  int signal() const { return signal_.load(); }
  // How many signals came so far, the first one included: a second one asks
  // not to wait even for what the first one let finish.
  int count() const { return count_.load(); }
  // Waits `seconds` of real time or until a termination is requested;
  // answers `requested()`.
  bool waitFor(double seconds);

 private:
  void watch();

  std::atomic<int> signal_{0};
  std::atomic<int> count_{0};
  std::atomic<bool> stopping_{false};
  platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  std::function<void(int)> handler_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace platform
