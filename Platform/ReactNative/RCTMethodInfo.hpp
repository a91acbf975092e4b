#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/ReactNative/RCTResponseSenderBlock.hpp"

namespace rn {

// One argument of a script call to a native method, before it is converted to
// the method's parameter type: a plain value, or a script function already made
// into a reply callback.
using ScriptArgument = std::variant<platform::Dictionary, RCTResponseSenderBlock>;

// What a native module exports of one method: its script name, how many
// arguments it takes, and how to turn the script's arguments into a call.
// Modules build these through `RCTBridgeModule::exportMethod`.
struct RCTMethodInfo {
  std::string name;
  size_t argumentCount = 0;
  // Synchronous methods run on the script thread and answer a value; the others
  // run on the module's method queue and answer through reply callbacks.
  bool isSynchronous = false;
  // Converts `args` into a call ready to run. Answers an empty function and
  // sets `error` (e.g. "argument 2 must be a string") when an argument does not
  // fit its parameter.
  std::function<std::function<void()>(std::vector<ScriptArgument>& args, std::string& error)> bind;
  // Synchronous methods: converts and runs at once; none and `error` set when an
  // argument does not fit.
  std::function<std::optional<platform::Dictionary>(std::vector<ScriptArgument>& args,
                                                    std::string& error)>
      callSynchronously;
};

}  // namespace rn
