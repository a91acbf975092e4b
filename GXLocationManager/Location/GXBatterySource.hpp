#pragma once

#include <memory>

namespace gx {

// Where a location record reads the battery. The engine installs the platform
// application's battery reading at start-up; with nothing installed a record
// reports level -1 (unknown) and not charging. `reading` is called from
// whatever thread builds a record, so it must be safe from any thread.
class GXBatterySource {
 public:
  struct Reading {
    // 0 to 1, or -1 when the device reports none.
    float level = -1;
    // Charging or full.
    bool isCharging = false;
  };

  virtual ~GXBatterySource() = default;
  virtual Reading reading() const = 0;

  // Installs (or, with null, removes) the process-wide source. Safe from any thread.
  static void install(std::shared_ptr<const GXBatterySource> source);
  // The installed source, or null. Safe from any thread.
  static std::shared_ptr<const GXBatterySource> installed();
};

}  // namespace gx
