#pragma once

#include <optional>
#include <string>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Sim/GpxTrack.hpp"
#include "Platform/Sim/ScenarioEvents.hpp"

namespace platform::sim {

// A drive to replay: a GPX track and its timed events. Both files must read
// cleanly or there is no scenario. Immutable; safe from any thread.
class Scenario {
 public:
  // On failure answers empty and sets `error` to the first problem, naming the
  // file and the line; nothing of either file is used.
  static std::optional<Scenario> load(const std::string& gpxPath, const std::string& eventsPath,
                                      Error& error);
  // The shipped drive (depot, roads, stops of several minutes, a return):
  // "depot_drive.gpx" and "depot_drive.json" in `scenarioDirectory()`.
  static std::optional<Scenario> loadDefault(Error& error);
  // Platform/Sim/scenarios of the source tree, or the directory named by the
  // environment variable "TRAILKEEP_SCENARIO_DIR".
  static std::string scenarioDirectory();

  Scenario(GpxTrack track, ScenarioEvents events);

  const GpxTrack& track() const { return track_; }
  const ScenarioEvents& events() const { return events_; }
  // Seconds from the track's first point to its last point or last event,
  // whichever is later.
  double duration() const;

 private:
  GpxTrack track_;
  ScenarioEvents events_;
};

}  // namespace platform::sim
