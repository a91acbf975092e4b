/*
 * Builds a drive to replay from two files, a GPX track and its timed events, read in that order;
 * the events are read only once the track has loaded, so `error` holds the first failure. The
 * shipped drive comes from a directory named by an environment variable or, when that is unset or
 * empty, from the source tree.
 */
#include "Platform/Sim/Scenario.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/SourceTree.hpp"

namespace platform::sim {

std::optional<Scenario> Scenario::load(const std::string& gpxPath, const std::string& eventsPath,
                                       Error& error) {
  auto track = GpxTrack::load(gpxPath, error);
  if (!track) {
    return std::nullopt;
  }
  auto events = ScenarioEvents::load(eventsPath, error);
  if (!events) {
    return std::nullopt;
  }
  return Scenario(std::move(*track), std::move(*events));
}

std::optional<Scenario> Scenario::loadDefault(Error& error) {
  std::string directory = scenarioDirectory();
  return load(directory + "/depot_drive.gpx", directory + "/depot_drive.json", error);
}

std::string Scenario::scenarioDirectory() {
  if (auto dir = Environment::shared().get("TRAILKEEP_SCENARIO_DIR"); dir && !dir->empty()) {
    return *dir;
  }
  return std::string(platform::sourceTreeDirectory()) + "/Platform/Sim/scenarios";
}

Scenario::Scenario(GpxTrack track, ScenarioEvents events)
    : track_(std::move(track)), events_(std::move(events)) {}

double Scenario::duration() const {
  double span = track_.endTime() - track_.startTime();
  for (const auto& event : events_.events()) {
    // Event times count from the track's start, so an event at 900 s on a 600 s track stretches
    // the duration to 900.
    span = std::max(span, event.at);
  }
  return span;
}

}  // namespace platform::sim
