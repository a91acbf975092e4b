#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Error.hpp"

namespace platform::sim {

// One recorded position of a track.
struct TrackPoint {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> elevation;
  // Seconds since 1970.
  double time = 0;
};

// A GPX 1.1 track as GPS tools export it: every track point of every segment,
// in file order, each with a time. Answers the device's true position, speed
// and course at any moment between the first and last point. Immutable once
// parsed; safe from any thread.
class GpxTrack {
 public:
  struct State {
    double latitude = 0;
    double longitude = 0;
    double elevation = 0;
    // Metres per second along the track.
    double speed = 0;
    // Degrees from true north; the last known course while standing.
    double course = 0;
  };

  // Parses the file. On failure answers empty and sets `error` to one message
  // naming the file and the line ("drive.gpx:12: ...").
  static std::optional<GpxTrack> load(const std::string& path, Error& error);
  // The same for text already read; `name` stands for the file in messages.
  static std::optional<GpxTrack> parse(const std::string& text, const std::string& name,
                                       Error& error);

  const std::vector<TrackPoint>& points() const { return points_; }
  double startTime() const { return points_.front().time; }
  double endTime() const { return points_.back().time; }
  // Metres along the whole track.
  double length() const;

  // The state at `time` (seconds since 1970), clamped to the track's span.
  State stateAt(double time) const;

 private:
  GpxTrack() = default;

  std::vector<TrackPoint> points_;
  // Per point: the course of the segment that starts there (or the last one).
  std::vector<double> courses_;
};

}  // namespace platform::sim
