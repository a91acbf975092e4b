/*
 * Wraps one engine context and turns each engine failure it meets into a console line plus a
 * failure answer. Values cross between engine and `Dictionary` either directly (null, booleans,
 * numbers, strings) or as JSON text, so objects and arrays follow JSON's rules both ways. Native
 * function bodies are kept on the heap in `functions_`, tied to engine objects through their
 * private data and reached through `callNative`. `protect` and `unprotect` keep a count per value
 * in `protected_`, so the destructor can release whatever is still held before it releases the
 * context.
 */
#include "Platform/ReactNative/ScriptContext.hpp"

#include <cmath>
#include <exception>

#include "Platform/Foundation/Console.hpp"
#include "Platform/ReactNative/ScriptString.hpp"

namespace rn {

namespace {

// Created once for the process and never released: the native functions of
// every context share it.
JSClassRef nativeFunctionClass(JSObjectCallAsFunctionCallback callback) {
  // Built on the first call and reused afterwards; the only caller here passes
  // `ScriptContext::callNative`, so the captured callback is the same each time.
  static JSClassRef cls = [callback] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "NativeFunction";
    definition.callAsFunction = callback;
    return JSClassCreate(&definition);
  }();
  return cls;
}

// The last part of a script URL or path, which is what a developer reads.
std::string fileName(const std::string& url) {
  // Example: "bundles/app/main.jsbundle" gives "main.jsbundle"; a string without a slash is
  // returned whole.
  auto slash = url.find_last_of('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

ScriptContext::ScriptContext() : context_(JSGlobalContextCreate(nullptr)) {}

// Each value is unprotected as many times as this context protected it, so the engine's counts
// from here are dropped before the context is released.
ScriptContext::~ScriptContext() {
  for (auto& [value, count] : protected_) {
    for (int i = 0; i < count; ++i) {
      JSValueUnprotect(context_, value);
    }
  }
  protected_.clear();
  JSGlobalContextRelease(context_);
}

JSObjectRef ScriptContext::global() const {
  return JSContextGetGlobalObject(context_);
}

bool ScriptContext::evaluate(const std::string& source, const std::string& sourceURL) {
  ScriptString script(source);
  ScriptString url(sourceURL);
  JSValueRef exception = nullptr;
  // No `this` object and a starting line of 1, so reported line numbers count from the top of
  // `source`.
  JSEvaluateScript(context_, script.ref(), nullptr, url.ref(), 1, &exception);
  if (exception != nullptr) {
    reportException(exception);
    return false;
  }
  return true;
}

JSValueRef ScriptContext::call(JSObjectRef function, const std::vector<JSValueRef>& args) {
  JSValueRef exception = nullptr;
  JSValueRef result =
      JSObjectCallAsFunction(context_, function, nullptr, args.size(), args.data(), &exception);
  if (exception != nullptr) {
    reportException(exception);
    return nullptr;
  }
  return result;
}

JSValueRef ScriptContext::call(JSObjectRef function, const platform::Dictionary& args) {
  // The whole array is converted in one step and protected, so its elements stay reachable while
  // they are read out one by one below; a non-array `args` is replaced by an empty array.
  JSValueRef array = toValue(args.is_array() ? args : platform::Dictionary::array());
  protect(array);
  JSObjectRef object = JSValueToObject(context_, array, nullptr);
  std::vector<JSValueRef> values;
  values.reserve(args.size());
  for (unsigned i = 0; i < args.size(); ++i) {
    values.push_back(JSObjectGetPropertyAtIndex(context_, object, i, nullptr));
  }
  JSValueRef result = call(function, values);
  // Dropped only after the call returns, balancing the `protect` above.
  unprotect(array);
  return result;
}

JSValueRef ScriptContext::callGlobal(const std::string& name, const platform::Dictionary& args) {
  JSValueRef value = property(global(), name);
  // `property` answers undefined when the lookup throws, so a throwing getter and a missing name
  // both end here.
  if (!isFunction(value)) {
    platform::Console::shared().print("Script runtime: the global function " + name +
                                      " is missing");
    return nullptr;
  }
  return call(JSValueToObject(context_, value, nullptr), args);
}

JSValueRef ScriptContext::property(JSObjectRef object, const std::string& name) {
  ScriptString key(name);
  JSValueRef exception = nullptr;
  JSValueRef value = JSObjectGetProperty(context_, object, key.ref(), &exception);
  if (exception != nullptr) {
    reportException(exception);
    // Undefined rather than null, so callers can test the answer's type without a null check.
    return JSValueMakeUndefined(context_);
  }
  return value;
}

void ScriptContext::setProperty(JSObjectRef object, const std::string& name, JSValueRef value) {
  ScriptString key(name);
  JSValueRef exception = nullptr;
  JSObjectSetProperty(context_, object, key.ref(), value, kJSPropertyAttributeNone, &exception);
  if (exception != nullptr) {
    reportException(exception);
  }
}

JSObjectRef ScriptContext::makeFunction(NativeFunction body) {
  // Each body has its own heap block, so the pointer handed to the engine stays valid however
  // `functions_` grows; bodies are freed only with the context.
  functions_.push_back(std::make_unique<NativeFunction>(std::move(body)));
  return JSObjectMake(context_, nativeFunctionClass(&ScriptContext::callNative),
                      functions_.back().get());
}

JSValueRef ScriptContext::callNative(JSContextRef ctx, JSObjectRef function, JSObjectRef,
                                     size_t argc, const JSValueRef argv[], JSValueRef* exception) {
  // The body pointer is the private data `makeFunction` attached; with none attached the call
  // answers undefined.
  auto* body = static_cast<NativeFunction*>(JSObjectGetPrivate(function));
  if (body == nullptr) {
    return JSValueMakeUndefined(ctx);
  }
  // A C++ exception must not unwind through the engine's frames.
  try {
    JSValueRef result = (*body)(argc, argv, exception);
    // A body that threw through `*exception` answers null, and the engine gets undefined as the
    // value while it raises the exception.
    return result != nullptr ? result : JSValueMakeUndefined(ctx);
  } catch (const std::exception& e) {
    // Example: a body throwing std::runtime_error("bad index") reaches the script as an Error with
    // the message "native code failed: bad index".
    ScriptString message(std::string("native code failed: ") + e.what());
    JSValueRef args[] = {JSValueMakeString(ctx, message.ref())};
    *exception = JSObjectMakeError(ctx, 1, args, nullptr);
    return JSValueMakeUndefined(ctx);
  }
}

bool ScriptContext::isFunction(JSValueRef value) const {
  // Non-objects are turned away first, so `JSValueToObject` below is only given an object.
  if (value == nullptr || !JSValueIsObject(context_, value)) {
    return false;
  }
  return JSObjectIsFunction(context_, JSValueToObject(context_, value, nullptr));
}

std::optional<platform::Dictionary> ScriptContext::toDictionary(JSValueRef value) {
  // Undefined and null both become a JSON null, as does a null reference.
  if (value == nullptr || JSValueIsUndefined(context_, value) || JSValueIsNull(context_, value)) {
    return platform::Dictionary(nullptr);
  }
  JSValueRef exception = nullptr;
  // An indent of 0 gives compact text; a cycle or a throwing toJSON sets `exception`.
  JSStringRef json = JSValueCreateJSONString(context_, value, 0, &exception);
  if (exception != nullptr) {
    return std::nullopt;
  }
  if (json == nullptr) {
    // JSON has no form for it (a function or a symbol at the top).
    return platform::Dictionary(nullptr);
  }
  std::string text = ScriptString::adopt(json).str();
  // Bounded: parsing copies a deep member once a later one makes its object
  // grow, and copying recurses once per level.
  auto parsed = platform::parseWithinNesting(text);
  // Text nested past the limit, or otherwise unparsable, comes back discarded and answers none.
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

JSValueRef ScriptContext::toValue(const platform::Dictionary& value) {
  if (value.is_null()) {
    return JSValueMakeNull(context_);
  }
  if (value.is_boolean()) {
    return JSValueMakeBoolean(context_, value.get<bool>());
  }
  if (value.is_number()) {
    // NaN and the infinities have no JSON form, so they become null, the same as a JSON round trip
    // would give.
    double number = value.get<double>();
    return std::isfinite(number) ? JSValueMakeNumber(context_, number) : JSValueMakeNull(context_);
  }
  if (value.is_string()) {
    ScriptString text(value.get<std::string>());
    return JSValueMakeString(context_, text.ref());
  }
  // Arrays and objects go through compact JSON text; the replace handler swaps invalid UTF-8 in
  // strings for U+FFFD instead of throwing.
  ScriptString json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  JSValueRef result = JSValueMakeFromJSONString(context_, json.ref());
  // Text the engine cannot parse yields null.
  return result != nullptr ? result : JSValueMakeNull(context_);
}

std::string ScriptContext::toString(JSValueRef value) {
  JSValueRef exception = nullptr;
  // Example: an object whose toString throws sets `exception` and gets the fallback text below.
  JSStringRef text = JSValueToStringCopy(context_, value, &exception);
  if (exception != nullptr || text == nullptr) {
    return "(a value without a string form)";
  }
  return ScriptString::adopt(text).str();
}

JSValueRef ScriptContext::makeError(const std::string& kind, const std::string& message) {
  ScriptString text(message);
  JSValueRef args[] = {JSValueMakeString(context_, text.ref())};
  // Example: kind "TypeError" finds the global TypeError constructor and answers `new
  // TypeError(message)`.
  JSValueRef constructor = property(global(), kind);
  if (JSValueIsObject(context_, constructor)) {
    JSObjectRef object = JSValueToObject(context_, constructor, nullptr);
    if (JSObjectIsConstructor(context_, object)) {
      JSValueRef exception = nullptr;
      JSObjectRef error = JSObjectCallAsConstructor(context_, object, 1, args, &exception);
      if (exception == nullptr && error != nullptr) {
        return error;
      }
    }
  }
  // A missing name, a non-constructor or a throwing constructor all fall back to a plain Error
  // with the same message.
  return JSObjectMakeError(context_, 1, args, nullptr);
}

std::string ScriptContext::describeException(JSValueRef exception) {
  std::string text = toString(exception);
  if (!JSValueIsObject(context_, exception)) {
    return text;
  }
  JSObjectRef object = JSValueToObject(context_, exception, nullptr);
  JSValueRef line = property(object, "line");
  JSValueRef source = property(object, "sourceURL");
  std::string where;
  if (JSValueIsString(context_, source)) {
    where = fileName(toString(source));
  }
  if (JSValueIsNumber(context_, line)) {
    // The cast to long long drops any fraction, so the line prints as a whole number.
    double number = JSValueToNumber(context_, line, nullptr);
    if (!where.empty()) {
      where += ", ";
    }
    where += "line " + std::to_string(static_cast<long long>(number));
  }
  return where.empty() ? text : text + " (" + where + ")";
}

void ScriptContext::reportException(JSValueRef exception) {
  platform::Console::shared().print("Script exception: " + describeException(exception));
}

void ScriptContext::protect(JSValueRef value) {
  JSValueProtect(context_, value);
  // Each call adds one to the value's count, so a value protected twice needs two `unprotect`
  // calls.
  ++protected_[value];
}

void ScriptContext::unprotect(JSValueRef value) {
  auto found = protected_.find(value);
  // A value this context never protected, or has already fully released, is ignored, so stray
  // calls cannot drop the engine's count below what this context added.
  if (found == protected_.end()) {
    return;
  }
  JSValueUnprotect(context_, value);
  if (--found->second == 0) {
    // The entry goes at zero, so the destructor only meets values still held.
    protected_.erase(found);
  }
}

}  // namespace rn
