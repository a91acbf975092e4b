/*
 * Decides whether a script bundle can start the app before anything of the app runs. `problem`
 * reads the file and refuses a blank one, then runs `runTopLevel` on a thread of its own and waits
 * through `SignalPoll` for at most kLimitSeconds. `runTopLevel` builds a fresh script context
 * whose native hooks do nothing. It evaluates the prelude, a NativeModules object that answers any
 * module and method, and the bundle, then asks AppRegistry for its keys. A signal, or a top level
 * that never returns, ends the whole process at once.
 */
#include "VelmoraDemo/BundleCheck.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "Platform/Foundation/Console.hpp"
#include "Platform/Foundation/JsonReader.hpp"
#include "Platform/Foundation/TerminationSignals.hpp"
#include "Platform/ReactNative/ScriptContext.hpp"
#include "Platform/ReactNative/ScriptPrelude.hpp"
#include "Platform/ReactNative/ScriptString.hpp"
#include "Platform/Sim/ScenarioText.hpp"
#include "VelmoraDemo/SignalPoll.hpp"

namespace velmora {

namespace {

// The hooks the script side is built on, doing nothing.
constexpr const char* kSilentHooks[] = {"__rnCallNative",  "__rnLog",         "__rnReportError",
                                        "__rnCreateTimer", "__rnDeleteTimer", "__rnNow"};

// Every native module the bundle may look up exists, and every method of it
// accepts any call and does nothing: the top level is judged on its own.
constexpr const char* kAnyModule = R"js((function (global) {
  var modules = {};
  global.NativeModules = new Proxy({}, {
    get: function (target, name) {
      if (typeof name !== 'string') return undefined;
      if (!modules[name]) {
        modules[name] = new Proxy({ __moduleName: name }, {
          get: function (module, key) {
            if (key in module || typeof key !== 'string') return module[key];
            return function () {};
          }
        });
      }
      return modules[name];
    }
  });
})(this);)js";

std::optional<std::string> runTopLevel(const std::string& source, const std::string& file,
                                       const std::string& component) {
  rn::ScriptContext context;
  // Each hook returns a null value and does nothing else, so the bundle's calls out reach nothing
  // native.
  for (const char* hook : kSilentHooks) {
    context.setProperty(context.global(), hook,
                        context.makeFunction([](size_t, const JSValueRef[], JSValueRef*) {
                          return JSValueRef{nullptr};
                        }));
  }
  JSValueRef value = nullptr;
  // Evaluates one script in the shared context. `value` keeps the result for the AppRegistry
  // query, and a thrown exception comes back as its description.
  auto run = [&](const std::string& text, const std::string& url) -> std::optional<std::string> {
    rn::ScriptString script(text);
    rn::ScriptString name(url);
    JSValueRef exception = nullptr;
    value = JSEvaluateScript(context.ref(), script.ref(), nullptr, name.ref(), 1, &exception);
    if (exception != nullptr) {
      return context.describeException(exception);
    }
    return std::nullopt;
  };
  // The order matters: the prelude sets up what the script side is built on, and NativeModules is
  // replaced before the bundle reads it.
  if (auto failed = run(rn::ScriptPrelude::source(), rn::ScriptPrelude::sourceURL())) {
    return "the script side did not start: " + *failed;
  }
  if (auto failed = run(kAnyModule, "check.js")) {
    return "the script side did not start: " + *failed;
  }
  if (auto failed = run(source, file)) {
    return "it does not run: " + *failed;
  }
  // If the query throws or yields nothing, "[]" stands, and the bundle counts as registering none.
  std::string registered = "[]";
  if (!run("JSON.stringify(AppRegistry.getAppKeys())", "check.js") && value != nullptr) {
    registered = context.toString(value);
  }
  auto names = platform::JsonReader::read(registered);
  if (names.is_array()) {
    for (const auto& name : names) {
      if (name.is_string() && name.get<std::string>() == component) {
        return std::nullopt;
      }
    }
  }
  // For component "Main" and keys ["Other"], this gives: it registers no component "Main" (it
  // registers ["Other"]).
  return "it registers no component \"" + component + "\" (it registers " +
         (names.is_array() && !names.empty() ? registered : std::string("none")) + ")";
}

}  // namespace

std::optional<std::string> BundleCheck::problem(const std::string& file,
                                                const std::string& component, int stuckStatus,
                                                platform::TerminationSignals& signals) {
  std::string source;
  platform::Error error;
  if (!platform::sim::ScenarioText::readFile(file, source, error)) {
    return "Cannot read the script bundle " + error.message;
  }
  if (source.find_first_not_of(" \t\r\n") == std::string::npos) {
    return "The script bundle " + file + " is empty";
  }
  // On a thread of its own, so that a top level that never returns is seen.
  std::promise<std::optional<std::string>> result;
  auto answer = result.get_future();
  // The thread captures locals by reference. It is either joined below before they go, or the
  // process ends through _Exit while it still runs.
  std::thread runner([&result, &source, &file, &component] {
    result.set_value(runTopLevel(source, file, component));
  });
  SignalPoll::Outcome waited = SignalPoll::waitFor(answer, signals, kLimitSeconds);
  if (waited == SignalPoll::Outcome::Signalled) {
    // Nothing of the app has started; only the bundle's thread runs.
    platform::Console::shared().print("Interrupted while checking the script bundle " + file);
    // _Exit runs no destructors, so the still-joinable std::thread is never destroyed, which would
    // call std::terminate. 128 plus the signal number is the shell's status for a signal death,
    // for example 130 for SIGINT.
    std::_Exit(128 + signals.signal());
  }
  if (waited == SignalPoll::Outcome::TimedOut) {
    platform::Console::shared().print("The script bundle " + file +
                                      " did not finish its top level within " +
                                      std::to_string(static_cast<int>(kLimitSeconds)) + " s");
    // The caller chooses this status, which sets a stuck top level apart from the other outcomes.
    std::_Exit(stuckStatus);
  }
  // The future is ready, so the thread has set its value and the join is brief.
  runner.join();
  auto found = answer.get();
  if (found) {
    return "The script bundle " + file + " cannot start the app: " + *found;
  }
  return std::nullopt;
}

}  // namespace velmora
