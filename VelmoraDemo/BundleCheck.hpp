#pragma once

#include <optional>
#include <string>

namespace platform {
class TerminationSignals;
}

namespace velmora {

// Whether a script bundle can start the app, judged before the app starts:
// the bundle's top level is run once in a script context of its own, with
// the script side the runtime gives (console, timers, AppRegistry,
// NativeModules) but no native code behind it, and must register the app's
// component. Nothing of the app, its engine or its files is touched.
class BundleCheck {
 public:
  BundleCheck() = delete;

  // Real seconds the bundle's top level may run.
  static constexpr double kLimitSeconds = 30;

  // None when the file is a bundle that registers `component`; otherwise
  // one line that says what is wrong with it (not a regular file,
  // unreadable, too large, empty, a syntax error or an exception with its
  // line, no such component). A top level that does not return within
  // kLimitSeconds ends the process with `stuckStatus` after saying so, since
  // the thread running it cannot be stopped; a signal while it runs ends the
  // process at once with 128 + the signal's number.
  static std::optional<std::string> problem(const std::string& file, const std::string& component,
                                            int stuckStatus, platform::TerminationSignals& signals);
};

}  // namespace velmora
