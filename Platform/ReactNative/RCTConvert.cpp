/*
 * Converts script arguments for native methods. Each overload checks whether a ScriptArgument
 * holds a Dictionary value or a response sender block, and whether the value is the right kind,
 * then writes the parameter. On failure it sets a message naming the argument's one-based
 * position. The integer overloads share `toInteger`, which range-checks against the target type.
 */
#include "Platform/ReactNative/RCTConvert.hpp"

#include <cmath>
#include <limits>

namespace rn {

namespace {

// `index` is zero-based and the message counts from one, so index 0 reads "argument 1 must be
// ...".
bool fail(size_t index, const char* expected, std::string& error) {
  error = "argument " + std::to_string(index + 1) + " must be " + expected;
  return false;
}

// Null when the argument is a function, i.e. a sender block.
const platform::Dictionary* value(ScriptArgument& in) {
  return std::get_if<platform::Dictionary>(&in);
}

// Takes one of three paths by how the number is stored: unsigned integer, signed integer or
// floating point.
template <class Int>
bool toInteger(ScriptArgument& in, Int& out, size_t index, std::string& error) {
  const auto* v = value(in);
  if (v == nullptr || !v->is_number()) {
    return fail(index, "a number", error);
  }
  if (v->is_number_integer()) {
    // An unsigned value cannot be below `min`, so only the upper bound is checked.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return fail(index, "a number in range", error);
      }
      out = static_cast<Int>(u);
      return true;
    }
    auto i = v->get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return fail(index, "a number in range", error);
    }
    out = static_cast<Int>(i);
    return true;
  }
  // The fraction is dropped toward zero: 3.9 gives 3 and -3.9 gives -3.
  double d = std::trunc(v->get<double>());
  // The bounds are powers of two, exact as doubles; max() + 1 is the first value out.
  double upper = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  double lower = static_cast<double>(std::numeric_limits<Int>::min());
  // For `int`, `upper` is 2147483648: 2147483647.5 truncates to 2147483647 and passes,
  // 2147483648.0 is refused, and -2147483648 passes. NaN and infinities are refused by `isfinite`.
  if (!std::isfinite(d) || d >= upper || d < lower) {
    return fail(index, "a number in range", error);
  }
  out = static_cast<Int>(d);
  return true;
}

}  // namespace

bool RCTConvert::convert(ScriptArgument& in, platform::Dictionary& out, size_t index,
                         std::string& error) {
  auto* v = std::get_if<platform::Dictionary>(&in);
  if (v == nullptr) {
    return fail(index, "a value, not a function", error);
  }
  // Moves the value out, leaving the argument emptied; `bindArguments` converts each argument only
  // once.
  out = std::move(*v);
  return true;
}

bool RCTConvert::convert(ScriptArgument& in, std::string& out, size_t index, std::string& error) {
  const auto* v = value(in);
  if (v == nullptr || !v->is_string()) {
    return fail(index, "a string", error);
  }
  out = v->get<std::string>();
  return true;
}

bool RCTConvert::convert(ScriptArgument& in, double& out, size_t index, std::string& error) {
  const auto* v = value(in);
  if (v == nullptr || !v->is_number()) {
    return fail(index, "a number", error);
  }
  // Numbers stored as integers are read as doubles too.
  out = v->get<double>();
  return true;
}

bool RCTConvert::convert(ScriptArgument& in, int64_t& out, size_t index, std::string& error) {
  return toInteger(in, out, index, error);
}

bool RCTConvert::convert(ScriptArgument& in, int& out, size_t index, std::string& error) {
  return toInteger(in, out, index, error);
}

bool RCTConvert::convert(ScriptArgument& in, bool& out, size_t index, std::string& error) {
  const auto* v = value(in);
  if (v == nullptr || !v->is_boolean()) {
    return fail(index, "a boolean", error);
  }
  out = v->get<bool>();
  return true;
}

bool RCTConvert::convert(ScriptArgument& in, RCTResponseSenderBlock& out, size_t index,
                         std::string& error) {
  auto* block = std::get_if<RCTResponseSenderBlock>(&in);
  if (block == nullptr) {
    return fail(index, "a function", error);
  }
  // Copies the block, so the argument keeps its own.
  out = *block;
  return true;
}

}  // namespace rn
