#pragma once

#include <string>

namespace rn {

// The script side of the runtime, run in every context before the bundle:
// `NativeModules`, `NativeEventEmitter`, `AppRegistry`, `console`, the timer
// functions, `queueMicrotask` and a `Date` that reads the platform clock, built
// on the native hooks the runtime installs first (`__rnCallNative`, `__rnLog`,
// `__rnReportError`, `__rnNow`, and `__rnCreateTimer` and `__rnDeleteTimer`
// from `ScriptTimers`). It leaves `__rnInstallModule`,
// `__rnDispatchEvent`, `__rnRunApplication` and `__rnCallTimer` for the runtime
// to call.
class ScriptPrelude {
 public:
  // The prelude's source text.
  static const std::string& source();
  // The name it runs under in console lines.
  static const std::string& sourceURL();
};

}  // namespace rn
