#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace gx {

// Where a location record reads the device's current motion activity. The
// motion detector installs itself as the source when it starts; until then
// (and on a device without motion hardware) there is none and records say
// "unknown" with confidence 100. The installed source is called from whatever
// thread builds a record, so `currentActivity` must be safe from any thread.
class GXMotionActivitySource {
 public:
  struct Activity {
    // The motion type's name ("still", "on_foot", "in_vehicle", ...).
    std::string type;
    // 0 to 100.
    int64_t confidence = 100;
  };

  virtual ~GXMotionActivitySource() = default;

  // None when there is no motion hardware or no activity has been classified.
  virtual std::optional<Activity> currentActivity() const = 0;

  // Installs (or, with null, removes) the process-wide source. Safe from any thread.
  static void install(std::shared_ptr<const GXMotionActivitySource> source);
  // The installed source, or null. Safe from any thread.
  static std::shared_ptr<const GXMotionActivitySource> installed();
};

}  // namespace gx
