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

// A GPX 1.0 or 1.1 track as GPS tools record it: every track point of every
// segment of every track, in time order. A point may lack its <time>: between
// timed points of its segment it gets the time its distance along the way
// gives it. Tracks are taken in the order of their first times, whatever their
// order in the file. A new <trkseg> means the receiver lost the satellites:
// the time between two segments is a reception outage. Answers the device's
// true position, speed and course at any moment between the first and last
// point (across an outage, in a straight line). Immutable once parsed; safe
// from any thread.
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
  // naming the file and the line ("drive.gpx:12: ..."): fewer than two timed
  // points, a point without a time that no timed points of its segment
  // enclose, a point older than the one before it, a track that begins before
  // the one before it ends.
  static std::optional<GpxTrack> load(const std::string& path, Error& error);
  // The same for text already read; `name` stands for the file in messages.
  static std::optional<GpxTrack> parse(const std::string& text, const std::string& name,
                                       Error& error);

  // Between the last point of one segment and the first of the next.
  struct Outage {
    double start = 0;
    double end = 0;
  };

  const std::vector<TrackPoint>& points() const { return points_; }
  const std::vector<Outage>& outages() const { return outages_; }
  // Whether `time` (seconds since 1970) lies inside an outage.
  bool receptionLostAt(double time) const;
  double startTime() const { return points_.front().time; }
  double endTime() const { return points_.back().time; }
  // Metres along the whole track.
  double length() const;

  // The state at `time` (seconds since 1970), clamped to the track's span.
  State stateAt(double time) const;

 private:
  GpxTrack() = default;

  std::vector<TrackPoint> points_;
  std::vector<Outage> outages_;
  // Per point: the course of the segment that starts there (or the last one).
  std::vector<double> courses_;
};

}  // namespace platform::sim
