#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"

namespace rn {

// One script engine context (a JSGlobalContextRef) and the conversions the
// runtime needs around it: values to and from `Dictionary`, calls, errors, and
// native functions the script can call. The script runtime creates it on its
// script thread and destroys it there; every operation belongs to that thread.
//
// Script exceptions never escape: `evaluate` and `call` write one console line
// with the exception's message, file and line, and answer failure.
class ScriptContext {
 public:
  // A native function body: the arguments as the engine gives them; set
  // `*exception` (see `makeError`) and answer null to throw into the script.
  using NativeFunction =
      std::function<JSValueRef(size_t argc, const JSValueRef argv[], JSValueRef* exception)>;

  ScriptContext();
  // Unprotects what is still protected, then releases the context.
  ~ScriptContext();
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  JSGlobalContextRef ref() const { return context_; }
  JSObjectRef global() const;

  // Runs `source` as a script named `sourceURL`. Answers false after reporting
  // the exception (a syntax error included) on the console.
  bool evaluate(const std::string& source, const std::string& sourceURL);

  // Calls `function` with `args` and `this` undefined. Answers the result, or
  // null after reporting an exception.
  JSValueRef call(JSObjectRef function, const std::vector<JSValueRef>& args);
  // Calls `function` with the elements of the array `args` as its arguments.
  // The converted arguments stay reachable for the engine's collector while they
  // are built, which a plain vector of values would not be.
  JSValueRef call(JSObjectRef function, const platform::Dictionary& args);
  // Calls the global function `name` the same way; reports and answers null
  // when it is missing or throws.
  JSValueRef callGlobal(const std::string& name, const platform::Dictionary& args);

  JSValueRef property(JSObjectRef object, const std::string& name);
  void setProperty(JSObjectRef object, const std::string& name, JSValueRef value);

  // A script function backed by `body`; the context keeps `body` until it is
  // destroyed.
  JSObjectRef makeFunction(NativeFunction body);

  // True for a callable object.
  bool isFunction(JSValueRef value) const;

  // The value as a `Dictionary`, the way JSON sees it: undefined becomes null,
  // functions inside objects are left out. Answers none for a value JSON cannot
  // carry (a cycle, a lone surrogate, a throwing toJSON) and for one nested
  // deeper than `platform::kMaxNesting`.
  std::optional<platform::Dictionary> toDictionary(JSValueRef value);
  JSValueRef toValue(const platform::Dictionary& value);
  // The value's string form, as String(value) gives it.
  std::string toString(JSValueRef value);

  // A new error object of the global constructor `kind` ("Error", "TypeError")
  // with `message`, to be thrown through a native function's `*exception`.
  JSValueRef makeError(const std::string& kind, const std::string& message);

  // Writes "Script exception: <name: message> (<file>, line <n>)" on the console.
  void reportException(JSValueRef exception);
  // The text `reportException` writes, without the prefix.
  std::string describeException(JSValueRef exception);

  // Keeps `value` alive across turns of the script thread until `unprotect`.
  void protect(JSValueRef value);
  void unprotect(JSValueRef value);

 private:
  static JSValueRef callNative(JSContextRef ctx, JSObjectRef function, JSObjectRef thisObject,
                               size_t argc, const JSValueRef argv[], JSValueRef* exception);

  JSGlobalContextRef context_ = nullptr;
  std::deque<std::unique_ptr<NativeFunction>> functions_;
  std::map<JSValueRef, int> protected_;
};

}  // namespace rn
