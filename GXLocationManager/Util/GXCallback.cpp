/*
 * Implements building, no-op defaults and guarded running of a success/failure callback pair, plus
 * the warning that typed adapters log when given a value of the wrong type.
 */
#include "GXLocationManager/Util/GXCallback.hpp"

#include "GXLocationManager/Log/GXLog.hpp"

namespace gx {

GXCallback::GXCallback(Success success, Failure failure)
    : success_(std::move(success)), failure_(std::move(failure)) {}

GXCallback::GXCallback(Success success, Failure failure, platform::Dictionary options)
    : success_(std::move(success)), failure_(std::move(failure)), options_(std::move(options)) {}

std::shared_ptr<GXCallback> GXCallback::make(Success success, Failure failure) {
  // Each make gives a new shared_ptr, and removal compares that pointer, so two registrations with
  // equal callables stay distinct.
  return std::make_shared<GXCallback>(std::move(success), std::move(failure));
}

std::shared_ptr<GXCallback> GXCallback::make(Success success, Failure failure,
                                             platform::Dictionary options) {
  return std::make_shared<GXCallback>(std::move(success), std::move(failure), std::move(options));
}

GXCallback::Success GXCallback::ignore() {
  // Unlike an empty callback, this one is non-empty, so callSuccess does run it.
  return [](const std::any&) {};
}

void GXCallback::callSuccess(const std::any& value) const {
  // The guard is needed because invoking an empty std::function throws std::bad_function_call.
  if (success_) {
    success_(value);
  }
}

void GXCallback::callFailure(const std::any& value) const {
  if (failure_) {
    failure_(value);
  }
}

void GXCallback::reportTypeMismatch(const std::any& value, const std::type_info& expected) {
  // type_info names are implementation-defined and often mangled.
  GXLogWarn("callback expected {} but was given {}", expected.name(), value.type().name());
}

}  // namespace gx
