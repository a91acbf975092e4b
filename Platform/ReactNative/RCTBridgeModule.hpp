#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/ReactNative/RCTConvert.hpp"
#include "Platform/ReactNative/RCTMethodInfo.hpp"

namespace platform {
class SerialQueue;
}

namespace rn {

class JSInvoker;

// The base of every native module the script can call. A module class
// registers itself (see `RCTRegisterModule`) before any instance exists; the
// script runtime then creates one instance per runtime, gives it its own serial
// method queue, and shows the script the methods the constructor exported.
//
// A module class may hide these class operations:
//   static std::string moduleName();       // script name; empty: the class name
//   static bool requiresMainQueueSetup();  // true: created on the main thread
//
// The runtime owns its modules and releases them on the main thread after their
// method queues have drained. Exported methods run on the method queue.
class RCTBridgeModule {
 public:
  RCTBridgeModule();
  virtual ~RCTBridgeModule();
  RCTBridgeModule(const RCTBridgeModule&) = delete;
  RCTBridgeModule& operator=(const RCTBridgeModule&) = delete;

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }

  // Values the script finds on the module object, read once right after
  // creation, on the thread that created the module.
  virtual platform::Dictionary constantsToExport() { return platform::Dictionary::object(); }

  // The exported methods in the order they were exported.
  const std::vector<RCTMethodInfo>& methods() const { return methods_; }

  // The name the script sees and the module's method queue; set by the runtime
  // right after creation, empty and none before.
  const std::string& scriptName() const { return scriptName_; }
  platform::SerialQueue* methodQueue() const { return methodQueue_; }

 protected:
  // Exports an asynchronous method. Its parameters may be `Dictionary`,
  // `std::string`, `double`, `int64_t`, `int`, `bool` (by value or const
  // reference) and `RCTResponseSenderBlock`; the script must pass exactly one
  // argument per parameter. Constructor only.
  template <class... Args>
  void exportMethod(std::string name, std::function<void(Args...)> method) {
    RCTMethodInfo info;
    info.name = std::move(name);
    info.argumentCount = sizeof...(Args);
    info.bind = [method](std::vector<ScriptArgument>& args,
                         std::string& error) -> std::function<void()> {
      return bindArguments<void, std::decay_t<Args>...>(method, args, error,
                                                        std::index_sequence_for<Args...>{});
    };
    methods_.push_back(std::move(info));
  }
  template <class Module, class... Args>
  void exportMethod(std::string name, void (Module::*method)(Args...)) {
    auto* self = static_cast<Module*>(this);
    exportMethod(std::move(name), std::function<void(Args...)>([self, method](Args... args) {
                   (self->*method)(std::forward<Args>(args)...);
                 }));
  }

  // Exports a synchronous method: it runs on the script thread and its answer is
  // the call's value in the script. Constructor only.
  template <class... Args>
  void exportSynchronousMethod(std::string name,
                               std::function<platform::Dictionary(Args...)> method) {
    RCTMethodInfo info;
    info.name = std::move(name);
    info.argumentCount = sizeof...(Args);
    info.isSynchronous = true;
    info.callSynchronously = [method](std::vector<ScriptArgument>& args,
                                      std::string& error) -> std::optional<platform::Dictionary> {
      auto call = bindArguments<platform::Dictionary, std::decay_t<Args>...>(
          method, args, error, std::index_sequence_for<Args...>{});
      if (!call) {
        return std::nullopt;
      }
      return call();
    };
    methods_.push_back(std::move(info));
  }

  // The way onto the script thread, for subclasses that send to the script.
  std::shared_ptr<JSInvoker> jsInvoker() const { return invoker_.lock(); }

 private:
  friend class RCTBridge;

  template <class Result, class... Ts, class Method, size_t... I>
  static std::function<Result()> bindArguments(const Method& method,
                                               std::vector<ScriptArgument>& args,
                                               std::string& error, std::index_sequence<I...>) {
    std::tuple<Ts...> values;
    bool ok = true;
    ((ok = ok && RCTConvert::convert(args[I], std::get<I>(values), I, error)), ...);
    if (!ok) {
      return {};
    }
    return [method, values = std::move(values)]() mutable -> Result {
      return std::apply(method, std::move(values));
    };
  }

  void attach(std::weak_ptr<JSInvoker> invoker, std::string scriptName,
              platform::SerialQueue* methodQueue);

  std::vector<RCTMethodInfo> methods_;
  std::weak_ptr<JSInvoker> invoker_;
  std::string scriptName_;
  platform::SerialQueue* methodQueue_ = nullptr;
};

}  // namespace rn
