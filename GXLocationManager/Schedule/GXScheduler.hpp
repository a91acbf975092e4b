#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Schedule/GXSchedule.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace gx {

// Switches tracking on and off by the configured list of time windows
// (`schedule`). It keeps the parsed windows, finds the one that applies to
// the current day and calls its handler whenever a window begins or ends;
// the engine's handler then starts or stops tracking. It has no timer of its
// own: it moves on only when the engine calls `evaluate`, so a window begins
// or ends at the first evaluation at or after its boundary.
//
// One instance per process (`sharedInstance`), never destroyed. All state
// belongs to the main thread: operations called elsewhere are posted there in
// call order, and the handler always runs on main. The flags are safe to read
// from any thread.
class GXScheduler {
 public:
  // Called with the window on every state change, before the scheduler looks
  // for the next window: `triggered` says whether tracking must run,
  // `trackingMode` in which mode.
  using HandlerBlock = std::function<void(const std::shared_ptr<GXSchedule>&)>;

  // Created not running, with no windows. Safe from any thread.
  static GXScheduler& sharedInstance();
  // Test helper playing a new process: the next `sharedInstance` is a fresh
  // scheduler. Main thread.
  static void resetForTesting();

  GXScheduler(const GXScheduler&) = delete;
  GXScheduler& operator=(const GXScheduler&) = delete;

  // Main thread (set by the engine at its creation).
  void setHandlerBlock(HandlerBlock handler) REQUIRES_MAIN { handlerBlock_ = std::move(handler); }
  void setDebug(bool debug) { debug_ = debug; }
  bool debug() const { return debug_.load(); }

  // Replaces the windows by those of `records`, each made for today. A
  // string that does not follow the grammar is skipped with a warning naming
  // it; a literal window already over is dropped. While running, searches for
  // the window for now at once; with no window left, stops. The dictionary
  // form takes an array of strings. Safe from any thread (runs on main).
  void parse(const std::vector<std::string>& records);
  void parse(const platform::Dictionary& records);
  // Runs the schedule (persisting `schedulerEnabled`) and searches for the
  // window for now; with no windows it only warns. Safe from any thread
  // (runs on main).
  void start();
  // Stops (persisting `schedulerEnabled` NO) and forgets every reported
  // state. Safe from any thread (runs on main).
  void stop();
  // The engine's nudge: lets the current window report what applies now, or
  // searches for the window for now. Does nothing while not running or
  // without windows. Safe from any thread (runs on main).
  void evaluate();
  // Finds the window for `date` (now, in practice), makes it current and
  // reports its state: on inside it; off before it when tracking runs or the
  // scheduler is on; off after it when the scheduler is on. An overnight
  // weekly window begun the day before counts first, then the earliest window
  // of all entries still running or to come; a weekly window that opens only
  // on a later day leaves the day without a window. Main thread.
  void findNextSchedule(double date);
  // A window reported its state: takes it over, calls the handler and, when
  // the window is over, searches for the next one. Main thread.
  void handleEvent(const std::shared_ptr<GXSchedule>& schedule);

  // Safe from any thread.
  bool enabled() const { return enabled_.load(); }
  bool loaded() const { return loaded_.load(); }
  bool triggered() const { return triggered_.load(); }
  // Main thread. Sorted by on moment.
  const std::vector<std::shared_ptr<GXSchedule>>& schedules() const REQUIRES_MAIN {
    return schedules_;
  }
  const std::shared_ptr<GXSchedule>& currentSchedule() const REQUIRES_MAIN {
    return currentSchedule_;
  }

 private:
  GXScheduler();
  void onMain(std::function<void()> work);
  void parseOnMain(const std::vector<std::string>& records);
  void startOnMain();
  void stopOnMain();
  void evaluateOnMain();
  std::string listText() const REQUIRES_MAIN;

  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  std::atomic<bool> enabled_{false};
  std::atomic<bool> loaded_{false};
  std::atomic<bool> triggered_{false};
  std::atomic<bool> debug_{false};
  // Main thread.
  std::vector<std::shared_ptr<GXSchedule>> schedules_ GUARDED_BY_MAIN;
  std::shared_ptr<GXSchedule> currentSchedule_ GUARDED_BY_MAIN;
  HandlerBlock handlerBlock_ GUARDED_BY_MAIN;
};

}  // namespace gx
