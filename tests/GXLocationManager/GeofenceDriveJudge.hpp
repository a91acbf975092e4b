#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/GXLocationManager/GeofenceShape.hpp"

namespace gx::testing {

// Judges the geofence events of a drive against the drive's true path. The
// drive is told to it as it happens (geofences added, replaced and removed,
// the process ended and started, every position of the device and every
// event delivered), then `judge` walks it and answers what breaks these
// invariants, each geofence on its own, with a margin of the fix's accuracy
// plus 50 m around every boundary:
// - ENTER and EXIT alternate;
// - a stay deep on one side, long enough for the engine to see it (6 fixes
//   over 25 s; an event delivered with the 6th fix is late), finds the
//   geofence reported on that side: an ENTER is owed when the device was
//   known to be outside (or initial entries are on) and the geofence was
//   among those the platform can watch, an EXIT whenever one was entered;
// - no event the true path does not support: an ENTER or EXIT while the last
//   few positions all lay deep on the other side, an ENTER (with initial
//   entries off) of a geofence the device was inside since it was added;
// - a DWELL only inside, after the loitering delay, once per visit, and owed
//   after a whole delay spent deep inside, across process ends too;
// - a visit's events in order: none stamped before the ENTER or EXIT before
//   it, no DWELL stamped after its visit's EXIT;
// - no event after the geofence's removal, or for one never added.
// Not thread-safe; used by one test.
class GeofenceDriveJudge {
 public:
  struct Geofence {
    std::string identifier;
    GeofenceShape shape;
    bool notifyOnDwell = false;
    double loiteringDelay = 0;  // seconds
  };
  struct Sample {
    double time = 0;
    // The true position.
    double latitude = 0;
    double longitude = 0;
    // Whether the device obtained a fix here, where it was measured and how
    // accurate it said it was (the margin also uses the accuracy when no fix
    // was obtained).
    bool fix = false;
    double fixLatitude = 0;
    double fixLongitude = 0;
    double accuracy = 0;
  };
  struct Violation {
    double time = 0;
    std::string identifier;
    std::string kind;
    std::string facts;
  };

  // `origin` is the time shown as +0.
  GeofenceDriveJudge(bool initialTriggerEntry, double origin);

  void added(const Geofence& geofence);
  void replaced(const std::string& identifier);
  // Replaced by a geofence of another shape (moved or resized): judged by
  // the new shape from now on, as if added where the device stands.
  void replaced(const Geofence& geofence);
  void removed(const std::string& identifier);
  // The process ended; `started` is the next one's engine started and ready.
  void terminated();
  void started();
  // The manager stopped within the process (`started` follows when it
  // starts again).
  void stopped();
  // The configured proximity radius changed.
  void proximity(double radius);
  void sample(const Sample& sample);
  void event(const std::string& identifier, const std::string& action, double eventTimestamp,
             double time, bool queued);
  // A fault the drive itself saw (too many regions).
  void fault(double time, const std::string& kind, const std::string& facts);

  std::vector<Violation> judge() const;
  // What happened to one geofence: its shape, its events and the process
  // starts and ends between them.
  std::string history(const std::string& identifier) const;
  std::string relative(double time) const;

 private:
  struct Added {
    size_t geofence;
  };
  struct Replaced {
    std::string identifier;
    // The new shape's index, when it changed.
    std::optional<size_t> geofence;
  };
  struct Removed {
    std::string identifier;
  };
  struct Terminated {};
  struct Stopped {};
  struct Proximity {
    double radius;
  };
  struct Started {};
  struct Event {
    std::string identifier;
    std::string action;
    double eventTimestamp;
    double time;
    bool queued;
  };
  struct Fault {
    Violation violation;
  };
  using Entry = std::variant<Added, Replaced, Removed, Terminated, Stopped, Proximity, Started,
                             Sample, Event, Fault>;

  class Walk;

  bool initialTriggerEntry_;
  double origin_;
  std::vector<Geofence> geofences_;
  std::vector<Entry> entries_;
};

}  // namespace gx::testing
