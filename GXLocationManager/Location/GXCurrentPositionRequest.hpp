#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"

namespace gx {

class GXLocation;

// The options and callbacks of one current-position call. The maker sets it
// up and hands it (as std::shared_ptr) to the engine, which reads it while
// acquiring and answers through its callbacks. Every property read and write
// is atomic, so it is safe from any thread.
class GXCurrentPositionRequest {
 public:
  using Success = std::function<void(const std::shared_ptr<const GXLocation>&)>;
  using Failure = std::function<void(const platform::Error&)>;

  static constexpr int32_t kDefaultSamples = 3;

  // Callbacks that only log a warning.
  GXCurrentPositionRequest();
  // timeout = the configured locationTimeout cut to whole seconds, maximumAge
  // 0, persist = whether tracking is on, samples 3, desiredAccuracy = the
  // configured stationaryRadius, no extras.
  GXCurrentPositionRequest(Success success, Failure failure);
  GXCurrentPositionRequest(bool persist, int32_t samples, Success success, Failure failure);
  GXCurrentPositionRequest(bool persist, Success success, Failure failure);
  GXCurrentPositionRequest(int32_t timeout, double maximumAge, bool persist, int32_t samples,
                           double desiredAccuracy, std::optional<platform::Dictionary> extras,
                           Success success, Failure failure);

  GXCurrentPositionRequest(const GXCurrentPositionRequest&) = delete;
  GXCurrentPositionRequest& operator=(const GXCurrentPositionRequest&) = delete;

  // Seconds.
  double timeout() const;
  void setTimeout(double value);
  // Milliseconds: a remembered fix younger than this answers at once.
  double maximumAge() const;
  void setMaximumAge(double value);
  // Whether the answering fix is stored.
  bool persist() const;
  void setPersist(bool value);
  // How many fixes the request may take before answering.
  int32_t samples() const;
  void setSamples(int32_t value);
  // Metres.
  double desiredAccuracy() const;
  void setDesiredAccuracy(double value);
  // Attached to the answering record.
  std::optional<platform::Dictionary> extras() const;
  void setExtras(std::optional<platform::Dictionary> value);
  Success success() const;
  void setSuccess(Success value);
  Failure failure() const;
  void setFailure(Failure value);

 private:
  mutable platform::Mutex mutex_;
  double timeout_ GUARDED_BY(mutex_);
  double maximumAge_ GUARDED_BY(mutex_);
  bool persist_ GUARDED_BY(mutex_);
  int32_t samples_ GUARDED_BY(mutex_);
  double desiredAccuracy_ GUARDED_BY(mutex_);
  std::optional<platform::Dictionary> extras_ GUARDED_BY(mutex_);
  Success success_ GUARDED_BY(mutex_);
  Failure failure_ GUARDED_BY(mutex_);
};

}  // namespace gx
