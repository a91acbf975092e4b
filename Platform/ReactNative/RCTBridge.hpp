#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/ReactNative/RCTModuleClass.hpp"

namespace rn {

class RCTBridge;
class RCTBridgeModule;

// Tells a script runtime where its bundle is.
class RCTBridgeDelegate {
 public:
  virtual ~RCTBridgeDelegate() = default;
  // The bundle's file URL, or none when there is no bundle. Main thread.
  virtual std::optional<std::string> sourceURLForBridge(RCTBridge& bridge) = 0;
};

// The script runtime: one script context on a script thread of its own (a
// serial queue), the native modules the script can call, and the bundle.
//
// `start` asks the delegate for the bundle URL; then, on a later turn of the
// main loop, it creates the modules that ask for main-queue set-up, and on the
// script thread the other modules, the script side (`NativeModules`,
// `NativeEventEmitter`, `AppRegistry`, `console`, timers, `queueMicrotask`) and
// finally the bundle. Each module gets its own serial method queue. A script
// exception is reported on the console with its message and line; the runtime
// keeps running.
//
// The script's timers are main-loop timers, so they follow the platform clock
// (the virtual one in tests), and so do `Date.now()` and `new Date()`; their callbacks run on the
// script thread, each as a task of its own, queued when main fires the timer. A timer set inside a
// callback therefore counts from the clock as it stands when that callback
// runs: a test should let the script catch up (wait for it) before advancing
// past the next timer.
//
// Created and destroyed on the main thread by its owner (the application
// delegate base). The destructor refuses replies, events and timer firings from
// then on, lets the script thread finish what it already holds, releases the
// context with the pending timers, invalidates the modules on their method
// queues and releases them on the main thread, pumping the main loop meanwhile
// so that method-queue work waiting on main can finish.
class RCTBridge {
 public:
  enum class State { Created, Loading, Running, Failed, Invalidated };

  // Instantiates every class of the module registry and `extraModules` (a name
  // already taken is skipped with a console line), not before `start`.
  explicit RCTBridge(RCTBridgeDelegate& delegate, std::vector<RCTModuleClass> extraModules = {});
  ~RCTBridge();
  RCTBridge(const RCTBridge&) = delete;
  RCTBridge& operator=(const RCTBridge&) = delete;

  // Main thread, once. Without a bundle URL the runtime says so on the console
  // and goes to Failed; so does a bundle that cannot be read or that throws
  // while it runs (a syntax error included).
  void start();

  // Invalidated once shutdown began. Safe from any thread.
  State state() const;
  // True once the bundle has run (or failed to) while neither the script
  // thread nor any module's method queue has work queued or running: what
  // the script set off has reached the main loop or finished. Safe from any
  // thread.
  bool isIdle() const;

  // The URL `start` obtained; none before `start` or when there was none.
  std::optional<std::string> bundleURL() const;

  // Starts the component the bundle registered under `moduleName` with
  // `initialProperties`, on the script thread once the bundle has run. When the
  // bundle did not load, says so on the console instead. Safe from any thread.
  void runApplication(const std::string& moduleName, const platform::Dictionary& initialProperties);

  // Runs more script after the bundle, on the script thread; an exception is
  // reported like one of the bundle. Safe from any thread.
  void evaluateScript(const std::string& source, const std::string& sourceURL);

  // The module the script sees under `name`, once created; none otherwise.
  // Safe from any thread.
  std::shared_ptr<RCTBridgeModule> moduleForName(const std::string& name) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace rn
