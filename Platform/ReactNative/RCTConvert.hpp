#pragma once

#include <cstdint>
#include <string>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/ReactNative/RCTMethodInfo.hpp"

namespace rn {

// Converts one script argument to a native method's parameter type. A
// `Dictionary` parameter takes any value (object, array, string, number,
// boolean or null) as it is; the others take only their own kind, so a wrong
// kind is a clear script error instead of a silent default. Each answers false
// and sets `error` to what was expected. Safe from any thread.
class RCTConvert {
 public:
  static bool convert(ScriptArgument& in, platform::Dictionary& out, size_t index,
                      std::string& error);
  static bool convert(ScriptArgument& in, std::string& out, size_t index, std::string& error);
  static bool convert(ScriptArgument& in, double& out, size_t index, std::string& error);
  // Integers take a number and drop its fraction; a number outside the type's
  // range is refused.
  static bool convert(ScriptArgument& in, int64_t& out, size_t index, std::string& error);
  static bool convert(ScriptArgument& in, int& out, size_t index, std::string& error);
  static bool convert(ScriptArgument& in, bool& out, size_t index, std::string& error);
  static bool convert(ScriptArgument& in, RCTResponseSenderBlock& out, size_t index,
                      std::string& error);
};

}  // namespace rn
