#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Error.hpp"

namespace pugi {
class xml_node;
}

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
// point (across an outage, in a straight line). More than a minute between
// two points of one segment is an outage too, as a recorder leaves a gap
// where it had no fix. A track without <ele> has no height, so its fixes
// carry no valid altitude. Immutable once parsed; safe from any thread.
class GpxTrack {
 public:
  struct State {
    double latitude = 0;
    double longitude = 0;
    // None where neither point around it has an <ele>.
    std::optional<double> elevation;
    // Metres per second along the track.
    double speed = 0;
    // Degrees from true north; the last known course while standing.
    double course = 0;
  };

  // The longest time between two points of one segment that is driven
  // through; a longer one is an outage.
  static constexpr double kLongestStepSeconds = 60;

  // Parses the file. On failure answers empty and sets `error` to one message
  // naming the file and the line ("drive.gpx:12: ..."): fewer than two timed
  // points, a time that is not a real moment (2027-02-31), a point without a
  // time that no timed points of its segment enclose, a point older than the
  // one before it, a track that begins before the one before it ends.
  static std::optional<GpxTrack> load(const std::string& path, Error& error);
  // The same for text already read; `name` stands for the file in messages.
  static std::optional<GpxTrack> parse(const std::string& text, const std::string& name,
                                       Error& error);

  // Between the last point of one segment and the first of the next, or
  // between two points of one segment more than kLongestStepSeconds apart.
  struct Outage {
    double start = 0;
    double end = 0;
    // Between two points of one segment, not between segments.
    bool gap = false;
  };

  const std::vector<TrackPoint>& points() const { return points_; }
  const std::vector<Outage>& outages() const { return outages_; }
  // Whether `time` (seconds since 1970) lies inside an outage.
  bool receptionLostAt(double time) const;
  double startTime() const { return points_.front().time; }
  double endTime() const { return points_.back().time; }
  // Metres along the track's segments, as GPS tools measure a track: the
  // way from the end of one segment (or track) to the start of the next is
  // no part of it.
  double length() const;
  // Metres in straight lines from the end of each segment to the start of
  // the next: the way the device goes without fixes.
  double lengthBetweenSegments() const;

  // The state at `time` (seconds since 1970), clamped to the track's span.
  State stateAt(double time) const;

 private:
  GpxTrack() = default;

  // Every point as written, its time when it has one.
  struct Raw {
    TrackPoint point;
    bool timed = false;
    ptrdiff_t at = 0;
  };
  using Segment = std::vector<Raw>;
  // A fault of the track as a whole, shown at its <gpx>.
  static constexpr ptrdiff_t kWholeFile = -1;
  // What a failure answers: the offset in the text and the message.
  struct Fault {
    ptrdiff_t at = 0;
    std::string message;
  };

  // The tracks' segments as written; a fault for a point that does not read.
  static std::optional<Fault> readTracks(const pugi::xml_node& root,
                                         std::vector<std::vector<Segment>>& tracks);
  static std::optional<Fault> readPoint(const pugi::xml_node& trkpt, Raw& raw);
  // Gives each untimed point the time its distance along the way gives it.
  static std::optional<Fault> timeUntimedPoints(std::vector<std::vector<Segment>>& tracks);
  // Times the points strictly between the timed points `from` and `to`.
  static void spreadTimes(Segment& segment, size_t from, size_t to);
  // Lays the tracks end to end with their outages.
  std::optional<Fault> assemble(std::vector<std::vector<Segment>> tracks);
  void computeCourses();
  // Metres between the points that follow one another within segments, or
  // those from one segment to the next.
  double lengthWhere(bool betweenSegments) const;

  std::vector<TrackPoint> points_;
  std::vector<Outage> outages_;
  // Per point: the course of the segment that starts there (or the last one).
  std::vector<double> courses_;
  // Per point: whether a segment of the file begins there.
  std::vector<bool> segmentStarts_;
};

}  // namespace platform::sim
