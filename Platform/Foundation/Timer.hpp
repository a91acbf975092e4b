#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace platform {

class MainLoop;

// A one-shot or repeating timer on the main run loop, created by
// MainLoop::scheduleTimer. The loop keeps only a weak reference: the owner's
// shared pointer is the timer's life, so dropping it stops the timer.
// `invalidate`, `isValid` and `fireDate` are safe from any thread; the callback
// always runs on the main thread.
class Timer {
 public:
  Timer(double interval, bool repeats, double fireDate, std::function<void()> callback);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // When the timer fires next, seconds since 1970 on the platform clock.
  double fireDate() const { return fireDate_.load(); }
  double interval() const { return interval_; }
  bool repeats() const { return repeats_; }
  bool isValid() const { return valid_.load(); }
  // Stops the timer for good; it never fires after this returns on the main
  // thread. From another thread a firing already under way may still finish.
  void invalidate() { valid_.store(false); }

 private:
  friend class MainLoop;

  const double interval_;
  const bool repeats_;
  std::atomic<double> fireDate_;
  std::atomic<bool> valid_{true};
  std::function<void()> callback_;
};

using TimerRef = std::shared_ptr<Timer>;

}  // namespace platform
