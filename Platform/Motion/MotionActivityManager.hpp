#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/Motion/MotionActivity.hpp"

namespace platform {

namespace sim {
struct ActivityClient;
}

// Errors of the motion services.
inline constexpr const char* kMotionErrorDomain = "MotionErrorDomain";
// The user has not allowed motion and fitness access.
inline constexpr int64_t kMotionErrorNotAuthorized = 105;
// The device has no motion coprocessor.
inline constexpr int64_t kMotionErrorNotAvailable = 109;

// Activity recognition: live activity updates and queries of the recent
// history. The owner keeps the manager; destroying it stops its updates.
//
// Handlers run on the queue given (a queue the caller keeps alive while the
// updates run), or on the main thread when the queue is null, which keeps
// tests on the virtual clock deterministic. They never run inside the call
// that started them. Every operation is safe from any thread.
class MotionActivityManager {
 public:
  using Queue = std::shared_ptr<SerialQueue>;
  using UpdateHandler = std::function<void(const MotionActivity&)>;
  using QueryHandler =
      std::function<void(const std::vector<MotionActivity>&, std::optional<Error>)>;

  MotionActivityManager();
  ~MotionActivityManager();
  MotionActivityManager(const MotionActivityManager&) = delete;
  MotionActivityManager& operator=(const MotionActivityManager&) = delete;

  // Whether the device can recognise activities at all.
  static bool isActivityAvailable();

  // The activities that began between `from` and `to` (seconds since 1970),
  // oldest first, with the one already under way at `from`. Fails with
  // kMotionErrorNotAuthorized when access is refused, kMotionErrorNotAvailable
  // without the hardware.
  void queryActivity(double from, double to, Queue queue, QueryHandler handler);

  // Sends the current activity (when one is known) and then every change,
  // until stopped. Replaces an earlier handler. Nothing arrives while access is
  // refused or the hardware is missing.
  void startActivityUpdates(Queue queue, UpdateHandler handler);
  void stopActivityUpdates();
  bool isUpdating() const;

 private:
  std::shared_ptr<sim::ActivityClient> client_;
};

}  // namespace platform
