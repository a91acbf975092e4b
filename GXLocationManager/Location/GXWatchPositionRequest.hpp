#pragma once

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

// The options and callbacks of one watch: a fix every `interval` until the
// watch is stopped. The maker sets it up and hands it (as std::shared_ptr) to
// the engine, which keeps it while the watch runs and answers every fix and
// every failure through its callbacks. Every property read and write is
// atomic, so it is safe from any thread.
class GXWatchPositionRequest {
 public:
  using Success = std::function<void(const std::shared_ptr<const GXLocation>&)>;
  using Failure = std::function<void(const platform::Error&)>;

  static constexpr double kDefaultInterval = 60000;
  // The shortest interval `setInterval` accepts, in milliseconds.
  static constexpr double kMinimumInterval = 1000;

  // Callbacks that only log a warning when called.
  GXWatchPositionRequest();
  // Interval 60000 ms.
  GXWatchPositionRequest(Success success, Failure failure);
  // persist = the configuration's `enabled`.
  GXWatchPositionRequest(double interval, Success success, Failure failure);
  // Best accuracy (-1), no extras, timeout = the configured `locationTimeout`
  // in milliseconds.
  GXWatchPositionRequest(double interval, bool persist, Success success, Failure failure);
  // Stores every value as given; the interval is not raised to the minimum.
  GXWatchPositionRequest(double interval, bool persist, double desiredAccuracy,
                         std::optional<platform::Dictionary> extras, double timeout,
                         Success success, Failure failure);

  GXWatchPositionRequest(const GXWatchPositionRequest&) = delete;
  GXWatchPositionRequest& operator=(const GXWatchPositionRequest&) = delete;

  // Whether each answer is stored.
  bool persist() const;
  void setPersist(bool value);
  // Milliseconds between two fixes. The setter raises values below 1000 ms
  // to 1000 ms.
  double interval() const;
  void setInterval(double value);
  // Metres, or a platform accuracy constant.
  double desiredAccuracy() const;
  void setDesiredAccuracy(double value);
  // Merged into each answer record.
  std::optional<platform::Dictionary> extras() const;
  void setExtras(std::optional<platform::Dictionary> value);
  // Milliseconds each single fix may take.
  double timeout() const;
  void setTimeout(double value);
  Success success() const;
  void setSuccess(Success value);
  Failure failure() const;
  void setFailure(Failure value);

 private:
  mutable platform::Mutex mutex_;
  bool persist_ GUARDED_BY(mutex_);
  double interval_ GUARDED_BY(mutex_);
  double desiredAccuracy_ GUARDED_BY(mutex_);
  std::optional<platform::Dictionary> extras_ GUARDED_BY(mutex_);
  double timeout_ GUARDED_BY(mutex_);
  Success success_ GUARDED_BY(mutex_);
  Failure failure_ GUARDED_BY(mutex_);
};

}  // namespace gx
