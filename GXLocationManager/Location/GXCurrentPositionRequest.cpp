/*
 * Holds the options and callbacks of one current-position request. Each shorter constructor
 * delegates to a longer one, filling what the caller left out from GXConfig at construction time,
 * until the full constructor stores every field. The accessors all come from one macro, and each
 * takes the request's mutex for its single read or write. Getters return by value, so a caller
 * keeps its own copy of a callback or dictionary even if a setter replaces it later.
 */
#include "GXLocationManager/Location/GXCurrentPositionRequest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/MutexLock.hpp"

namespace gx {

namespace {

// A timeout beyond the field's range saturates: one that should practically
// never run out must not become 0 and run out at once.
int32_t configuredTimeout() {
  // Whole seconds only, so 12.9 becomes 12 and -5.7 becomes -5; infinities then clamp to the
  // int32_t ends.
  double seconds = std::trunc(GXConfig::sharedInstance().locationTimeout());
  // Casting NaN to int32_t is undefined, so NaN is mapped to 0 before the clamp and cast.
  if (std::isnan(seconds)) {
    return 0;
  }
  return static_cast<int32_t>(std::clamp<double>(seconds, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Both placeholder callbacks log the same warning each time they fire, so a request left unwired
// still reports when it is answered.
GXCurrentPositionRequest::GXCurrentPositionRequest()
    : GXCurrentPositionRequest(
          [](const std::shared_ptr<const GXLocation>&) {
            GXLogWarn("init without success or failure callback");
          },
          [](const platform::Error&) { GXLogWarn("init without success or failure callback"); }) {}

// `persist` follows GXConfig::enabled() as it reads at this moment.
GXCurrentPositionRequest::GXCurrentPositionRequest(Success success, Failure failure)
    : GXCurrentPositionRequest(GXConfig::sharedInstance().enabled(), kDefaultSamples,
                               std::move(success), std::move(failure)) {}

GXCurrentPositionRequest::GXCurrentPositionRequest(bool persist, Success success, Failure failure)
    : GXCurrentPositionRequest(persist, kDefaultSamples, std::move(success), std::move(failure)) {}

// maximumAge 0 and no extras; the timeout and the desired accuracy (stationaryRadius) are read
// from GXConfig now, not when the request runs.
GXCurrentPositionRequest::GXCurrentPositionRequest(bool persist, int32_t samples, Success success,
                                                   Failure failure)
    : GXCurrentPositionRequest(configuredTimeout(), 0, persist, samples,
                               GXConfig::sharedInstance().stationaryRadius(), std::nullopt,
                               std::move(success), std::move(failure)) {}

GXCurrentPositionRequest::GXCurrentPositionRequest(int32_t timeout, double maximumAge, bool persist,
                                                   int32_t samples, double desiredAccuracy,
                                                   std::optional<platform::Dictionary> extras,
                                                   Success success, Failure failure)
    : timeout_(timeout),
      maximumAge_(maximumAge),
      persist_(persist),
      samples_(samples),
      desiredAccuracy_(desiredAccuracy),
      extras_(std::move(extras)),
      success_(std::move(success)),
      failure_(std::move(failure)) {}

// The getter copies the field while the lock is held. The setter takes its value by copy and moves
// it in under the lock, so the copy is made before locking.
#define GX_REQUEST_PROPERTY(Type, getter, setter, field) \
  Type GXCurrentPositionRequest::getter() const {        \
    platform::MutexLock lock(mutex_);                    \
    return field;                                        \
  }                                                      \
  void GXCurrentPositionRequest::setter(Type value) {    \
    platform::MutexLock lock(mutex_);                    \
    field = std::move(value);                            \
  }

GX_REQUEST_PROPERTY(double, timeout, setTimeout, timeout_)
GX_REQUEST_PROPERTY(double, maximumAge, setMaximumAge, maximumAge_)
GX_REQUEST_PROPERTY(bool, persist, setPersist, persist_)
GX_REQUEST_PROPERTY(int32_t, samples, setSamples, samples_)
GX_REQUEST_PROPERTY(double, desiredAccuracy, setDesiredAccuracy, desiredAccuracy_)
GX_REQUEST_PROPERTY(std::optional<platform::Dictionary>, extras, setExtras, extras_)
GX_REQUEST_PROPERTY(GXCurrentPositionRequest::Success, success, setSuccess, success_)
GX_REQUEST_PROPERTY(GXCurrentPositionRequest::Failure, failure, setFailure, failure_)

#undef GX_REQUEST_PROPERTY

}  // namespace gx
