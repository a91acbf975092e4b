/*
 * Builds watch requests through a chain of delegating constructors, each filling in one default
 * before the full constructor stores the values, and guards every property with one mutex so the
 * engine and the maker may read and write them from different threads. Getters return copies, so a
 * callback taken out can be invoked after the lock is released.
 */
#include "GXLocationManager/Location/GXWatchPositionRequest.hpp"

#include <utility>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Location/LocationConstants.hpp"

namespace gx {

// Both placeholder callbacks only log, so a request made without callbacks can be handed on but
// reports nothing to its maker.
GXWatchPositionRequest::GXWatchPositionRequest()
    : GXWatchPositionRequest(
          [](const std::shared_ptr<const GXLocation>&) {
            GXLogWarn("init without success or failure callback");
          },
          [](const platform::Error&) { GXLogWarn("init without success or failure callback"); }) {}

GXWatchPositionRequest::GXWatchPositionRequest(Success success, Failure failure)
    : GXWatchPositionRequest(kDefaultInterval, std::move(success), std::move(failure)) {}

// The configuration's `enabled` is read once here; later changes to the configuration do not reach
// this request.
GXWatchPositionRequest::GXWatchPositionRequest(double interval, Success success, Failure failure)
    : GXWatchPositionRequest(interval, GXConfig::sharedInstance().enabled(), std::move(success),
                             std::move(failure)) {}

// The configured location timeout is scaled by 1000 into the milliseconds the request keeps.
GXWatchPositionRequest::GXWatchPositionRequest(double interval, bool persist, Success success,
                                               Failure failure)
    : GXWatchPositionRequest(interval, persist, platform::kLocationAccuracyBest, std::nullopt,
                             GXConfig::sharedInstance().locationTimeout() * 1000,
                             std::move(success), std::move(failure)) {}

// Unlike `setInterval`, this stores the interval unclamped, so a value below kMinimumInterval
// stays until `setInterval` is called.
GXWatchPositionRequest::GXWatchPositionRequest(double interval, bool persist,
                                               double desiredAccuracy,
                                               std::optional<platform::Dictionary> extras,
                                               double timeout, Success success, Failure failure)
    : persist_(persist),
      interval_(interval),
      desiredAccuracy_(desiredAccuracy),
      extras_(std::move(extras)),
      timeout_(timeout),
      success_(std::move(success)),
      failure_(std::move(failure)) {}

bool GXWatchPositionRequest::persist() const {
  platform::MutexLock lock(mutex_);
  return persist_;
}

void GXWatchPositionRequest::setPersist(bool value) {
  platform::MutexLock lock(mutex_);
  persist_ = value;
}

double GXWatchPositionRequest::interval() const {
  platform::MutexLock lock(mutex_);
  return interval_;
}

void GXWatchPositionRequest::setInterval(double value) {
  platform::MutexLock lock(mutex_);
  // Clamps to the minimum: 250 becomes 1000 while 1500 stays 1500. NaN fails the comparison and is
  // stored as it stands.
  interval_ = value < kMinimumInterval ? kMinimumInterval : value;
}

double GXWatchPositionRequest::desiredAccuracy() const {
  platform::MutexLock lock(mutex_);
  return desiredAccuracy_;
}

void GXWatchPositionRequest::setDesiredAccuracy(double value) {
  platform::MutexLock lock(mutex_);
  desiredAccuracy_ = value;
}

// A copy, so the dictionary the caller holds does not change when `setExtras` runs later.
std::optional<platform::Dictionary> GXWatchPositionRequest::extras() const {
  platform::MutexLock lock(mutex_);
  return extras_;
}

void GXWatchPositionRequest::setExtras(std::optional<platform::Dictionary> value) {
  platform::MutexLock lock(mutex_);
  // Passing none removes the extras.
  extras_ = std::move(value);
}

double GXWatchPositionRequest::timeout() const {
  platform::MutexLock lock(mutex_);
  return timeout_;
}

void GXWatchPositionRequest::setTimeout(double value) {
  platform::MutexLock lock(mutex_);
  timeout_ = value;
}

GXWatchPositionRequest::Success GXWatchPositionRequest::success() const {
  platform::MutexLock lock(mutex_);
  // Handing out a copy lets the caller run the callback without holding the mutex, so a callback
  // that reads or sets this request's properties does not contend with its own call.
  return success_;
}

void GXWatchPositionRequest::setSuccess(Success value) {
  platform::MutexLock lock(mutex_);
  success_ = std::move(value);
}

GXWatchPositionRequest::Failure GXWatchPositionRequest::failure() const {
  platform::MutexLock lock(mutex_);
  return failure_;
}

void GXWatchPositionRequest::setFailure(Failure value) {
  platform::MutexLock lock(mutex_);
  failure_ = std::move(value);
}

}  // namespace gx
