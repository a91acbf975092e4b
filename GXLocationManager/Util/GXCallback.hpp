#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "Platform/Foundation/Dictionary.hpp"

namespace gx {

// A success and failure callback pair, the unit every listener set holds.
// Registrations hand out a std::shared_ptr<GXCallback> and removals compare
// that pointer, which is how a listener is removed "by its callback".
//
// What each callback receives is fixed by the owner of the listener set and
// written in that owner's header: an event record (for example
// std::shared_ptr<const GXLocation>), a status, an error or error code. The
// value travels as std::any; `successOf` / `failureOf` adapt a typed callable
// so neither side spells out any_cast.
//
// Setters are meant for the owner before the pair is shared; once registered,
// the pair is only read. `callSuccess` / `callFailure` run the callback on the
// calling thread (listener sets call them on main).
class GXCallback {
 public:
  using Success = std::function<void(const std::any&)>;
  using Failure = std::function<void(const std::any&)>;

  GXCallback(Success success, Failure failure);
  GXCallback(Success success, Failure failure, platform::Dictionary options);

  static std::shared_ptr<GXCallback> make(Success success, Failure failure);
  static std::shared_ptr<GXCallback> make(Success success, Failure failure,
                                          platform::Dictionary options);

  // Adapts `fn` taking a T. A value of another type is logged at warning level
  // and dropped rather than thrown.
  template <typename T, typename F>
  static Success successOf(F fn) {
    return [fn = std::move(fn)](const std::any& value) {
      if (const T* typed = std::any_cast<T>(&value)) {
        fn(*typed);
      } else {
        reportTypeMismatch(value, typeid(T));
      }
    };
  }
  template <typename T, typename F>
  static Failure failureOf(F fn) {
    return successOf<T>(std::move(fn));
  }
  // A callback that ignores what it is given.
  static Success ignore();

  const Success& success() const { return success_; }
  void setSuccess(Success success) { success_ = std::move(success); }
  const Failure& failure() const { return failure_; }
  void setFailure(Failure failure) { failure_ = std::move(failure); }
  // Set only by the three-argument constructor.
  const std::optional<platform::Dictionary>& options() const { return options_; }

  // Runs the callback when one is set; an empty callback does nothing.
  void callSuccess(const std::any& value) const;
  void callFailure(const std::any& value) const;

 private:
  static void reportTypeMismatch(const std::any& value, const std::type_info& expected);

  Success success_;
  Failure failure_;
  std::optional<platform::Dictionary> options_;
};

using GXCallbackRef = std::shared_ptr<GXCallback>;

}  // namespace gx
