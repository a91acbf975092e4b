/*
 * Turns GPX text into a time-ordered list of points with outages and per-point courses, then
 * interpolates the device's state between points. `parse` runs a fixed pipeline: pugixml builds
 * the tree, `readTracks` collects points per segment per track, `timeUntimedPoints` checks time
 * order and fills missing times, `assemble` sorts tracks and flattens them into `points_`,
 * `segmentStarts_` and `outages_`, and `computeCourses` fills `courses_`. Each step may answer a
 * Fault holding a text offset, which `parse` turns into one line-numbered error. The queries read
 * only the flat arrays, which hold at least two points once parsing succeeds.
 */
#include "Platform/Sim/GpxTrack.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>

#include "Platform/Location/Geodesy.hpp"
#include "Platform/Sim/ScenarioText.hpp"

namespace platform::sim {

namespace {

// Drops any namespace prefix, so <gpx:trkpt> matches as trkpt.
std::string localName(const pugi::xml_node& node) {
  std::string name = node.name();
  auto colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Only direct element children count, in document order; text and comments are skipped.
std::vector<pugi::xml_node> children(const pugi::xml_node& node, const char* name) {
  std::vector<pugi::xml_node> found;
  for (auto child : node.children()) {
    if (child.type() == pugi::node_element && localName(child) == name) {
      found.push_back(child);
    }
  }
  return found;
}

}  // namespace

std::optional<GpxTrack> GpxTrack::load(const std::string& path, Error& error) {
  std::string text;
  if (!ScenarioText::readFile(path, text, error)) {
    return std::nullopt;
  }
  return parse(text, path, error);
}

std::optional<GpxTrack> GpxTrack::parse(const std::string& text, const std::string& name,
                                        Error& error) {
  // Maps a byte offset in `text` to its line, for the one error message.
  auto fail = [&](ptrdiff_t offset, const std::string& message) {
    error = ScenarioText::error(name, ScenarioText::lineAt(text, offset), message);
    return std::nullopt;
  };
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
  if (!parsed) {
    return fail(parsed.offset, std::string("not well-formed XML: ") + parsed.description());
  }
  pugi::xml_node root = document.document_element();
  if (localName(root) != "gpx") {
    return fail(root.offset_debug(), "the root element is not <gpx>");
  }
  std::string version = root.attribute("version").as_string();
  // A missing version attribute is accepted.
  if (!version.empty() && version != "1.1" && version != "1.0") {
    return fail(root.offset_debug(), "GPX version \"" + version + "\" is neither 1.0 nor 1.1");
  }
  std::vector<std::vector<Segment>> tracks;
  // Each step runs only when the one before found no fault, since later steps rely on earlier
  // guarantees: times in order, every point timed.
  std::optional<Fault> fault = readTracks(root, tracks);
  if (!fault) {
    fault = timeUntimedPoints(tracks);
  }
  GpxTrack track;
  if (!fault) {
    fault = track.assemble(std::move(tracks));
  }
  if (fault) {
    // A fault at kWholeFile is reported at the <gpx> element.
    return fail(fault->at == kWholeFile ? root.offset_debug() : fault->at, fault->message);
  }
  track.computeCourses();
  return track;
}

std::optional<GpxTrack::Fault> GpxTrack::readTracks(const pugi::xml_node& root,
                                                    std::vector<std::vector<Segment>>& tracks) {
  // Counts timed points across all tracks, so two tracks with one timed point each also pass.
  size_t timed = 0;
  for (auto trk : children(root, "trk")) {
    std::vector<Segment> segments;
    for (auto trkseg : children(trk, "trkseg")) {
      Segment segment;
      for (auto trkpt : children(trkseg, "trkpt")) {
        Raw raw;
        if (auto fault = readPoint(trkpt, raw)) {
          return fault;
        }
        timed += raw.timed ? 1 : 0;
        segment.push_back(raw);
      }
      // Empty segments and tracks are dropped, so later steps may take front() of each without
      // checking.
      if (!segment.empty()) {
        segments.push_back(std::move(segment));
      }
    }
    if (!segments.empty()) {
      tracks.push_back(std::move(segments));
    }
  }
  if (timed < 2) {
    // A route or waypoints are no record of a drive: they have no times to
    // replay.
    bool others = !children(root, "rte").empty() || !children(root, "wpt").empty();
    return Fault{kWholeFile,
                 std::string("the track needs at least two <trkpt> with times") +
                     (others ? "; routes (<rte>) and waypoints (<wpt>) are not read" : "")};
  }
  return std::nullopt;
}

std::optional<GpxTrack::Fault> GpxTrack::readPoint(const pugi::xml_node& trkpt, Raw& raw) {
  raw.at = trkpt.offset_debug();
  auto lat = ScenarioText::number(trkpt.attribute("lat").as_string(""));
  auto lon = ScenarioText::number(trkpt.attribute("lon").as_string(""));
  if (!lat || *lat < -90 || *lat > 90) {
    return Fault{raw.at, "<trkpt> needs a latitude \"lat\" between -90 and 90"};
  }
  if (!lon || *lon < -180 || *lon > 180) {
    return Fault{raw.at, "<trkpt> needs a longitude \"lon\" between -180 and 180"};
  }
  raw.point = TrackPoint{*lat, *lon, std::nullopt, 0};
  // Only the first <time> of a point counts, and below, only the first <ele>.
  auto times = children(trkpt, "time");
  if (!times.empty()) {
    bool wellFormed = false;
    auto time = ScenarioText::isoTime(times.front().child_value(), &wellFormed);
    if (!time) {
      return Fault{times.front().offset_debug(),
                   std::string("<time> \"") + times.front().child_value() +
                       (wellFormed ? "\" is not a real moment: its month has no such day, or "
                                     "its day no such time"
                                   : "\" is not an ISO 8601 time (2026-12-16T07:00:00Z, say)")};
    }
    raw.point.time = *time;
    raw.timed = true;
  }
  auto elevations = children(trkpt, "ele");
  if (!elevations.empty()) {
    auto ele = ScenarioText::number(elevations.front().child_value());
    if (!ele) {
      return Fault{elevations.front().offset_debug(), "<ele> is not a number"};
    }
    raw.point.elevation = *ele;
  }
  return std::nullopt;
}

std::optional<GpxTrack::Fault> GpxTrack::timeUntimedPoints(
    std::vector<std::vector<Segment>>& tracks) {
  constexpr const char* kUntimed =
      "a <trkpt> without <time> needs timed points before and after it in its <trkseg>";
  for (auto& segments : tracks) {
    // The end of the segment before, in the same track.
    double floor = -INFINITY;
    for (auto& segment : segments) {
      std::optional<size_t> last;
      for (size_t i = 0; i < segment.size(); ++i) {
        if (!segment[i].timed) {
          continue;
        }
        // A timed point must not precede the previous timed point of its segment or, for its first
        // timed point, the end of the previous segment; equal times pass.
        double before = last ? segment[*last].point.time : floor;
        if (segment[i].point.time < before) {
          return Fault{segment[i].at, "the track point is older than the one before it"};
        }
        // The first timed point is not the segment's first point, so the points before it have no
        // earlier time to take.
        if (!last && i > 0) {
          return Fault{segment[0].at, kUntimed};
        }
        // Untimed points lie strictly between `last` and `i` and take their times from those two.
        if (last && i > *last + 1) {
          spreadTimes(segment, *last, i);
        }
        last = i;
      }
      // Also catches a segment with no timed point at all, reported at its first point.
      if (!last || *last + 1 < segment.size()) {
        return Fault{segment[last ? *last + 1 : 0].at, kUntimed};
      }
      // Every point of the segment now has a time, so its end bounds the next segment's first
      // time.
      floor = segment.back().point.time;
    }
  }
  return std::nullopt;
}

void GpxTrack::spreadTimes(Segment& segment, size_t from, size_t to) {
  // along[j] is the distance walked from point `from` to point `from + j`.
  std::vector<double> along{0};
  for (size_t k = from + 1; k <= to; ++k) {
    const auto& a = segment[k - 1].point;
    const auto& b = segment[k].point;
    along.push_back(along.back() +
                    Geodesy::distance(a.latitude, a.longitude, b.latitude, b.longitude));
  }
  double start = segment[from].point.time;
  double span = segment[to].point.time - start;
  for (size_t k = from + 1; k < to; ++k) {
    // Example: timed points at 0 s and 30 s with legs of 100 m and 200 m put the middle point at
    // 30 × 100 / 300 = 10 s; when every leg is 0 m the points share the span evenly by index.
    double fraction = along.back() > 0
                          ? along[k - from] / along.back()
                          : static_cast<double>(k - from) / static_cast<double>(to - from);
    segment[k].point.time = start + span * fraction;
    segment[k].timed = true;
  }
}

std::optional<GpxTrack::Fault> GpxTrack::assemble(std::vector<std::vector<Segment>> tracks) {
  // Tracks recorded one after another, whatever their order in the file.
  std::stable_sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) {
    return a.front().front().point.time < b.front().front().point.time;
  });
  for (const auto& segments : tracks) {
    for (const auto& segment : segments) {
      if (!points_.empty()) {
        // Only a track's first segment is checked against the points before it; later segments of
        // the same track were already checked by timeUntimedPoints.
        const Raw& first = segment.front();
        if (&segment == &segments.front() && first.point.time < points_.back().time) {
          return Fault{first.at, "the <trk> begins before the track before it ends"};
        }
        // A new segment: the receiver lost the satellites until then.
        outages_.push_back(Outage{points_.back().time, first.point.time});
      }
      for (const Raw& raw : segment) {
        // A recorder's gap: no fix came for that long.
        if (&raw != &segment.front() &&
            raw.point.time - points_.back().time > kLongestStepSeconds) {
          // Example: fixes at 100 s and 161 s are 61 s apart, more than kLongestStepSeconds, so a
          // gap from 100 to 161 is recorded; exactly 60 s is not.
          outages_.push_back(Outage{points_.back().time, raw.point.time, true});
        }
        // True for the first point of every segment, the very first included; lengthWhere reads it
        // as "the step into this point crosses segments" and never reads index 0.
        segmentStarts_.push_back(&raw == &segment.front());
        points_.push_back(raw.point);
      }
    }
  }
  return std::nullopt;
}

void GpxTrack::computeCourses() {
  // Each point gets the bearing of the last step longer than 0.5 m that starts at or before it;
  // shorter steps keep the course before them.
  courses_.resize(points_.size(), 0);
  double course = 0;
  bool known = false;
  for (size_t i = 0; i + 1 < points_.size(); ++i) {
    const auto& a = points_[i];
    const auto& b = points_[i + 1];
    if (Geodesy::distance(a.latitude, a.longitude, b.latitude, b.longitude) > 0.5) {
      course = Geodesy::bearing(a.latitude, a.longitude, b.latitude, b.longitude);
      if (!known) {
        // Points before the first real movement take the first known course; a track that never
        // moves keeps 0 throughout.
        std::fill(courses_.begin(), courses_.begin() + static_cast<ptrdiff_t>(i), course);
        known = true;
      }
    }
    courses_[i] = course;
  }
  // The last point has no step after it, so it repeats the final course.
  courses_.back() = course;
}

bool GpxTrack::receptionLostAt(double time) const {
  return std::any_of(outages_.begin(), outages_.end(), [time](const Outage& outage) {
    // Strict at both ends: at an outage's first or last point, reception counts as present.
    return outage.start < time && time < outage.end;
  });
}

double GpxTrack::length() const {
  return lengthWhere(false);
}

double GpxTrack::lengthBetweenSegments() const {
  return lengthWhere(true);
}

double GpxTrack::lengthWhere(bool betweenSegments) const {
  double total = 0;
  for (size_t i = 1; i < points_.size(); ++i) {
    // Example: with points 0, 1 and 2 where 2 starts a segment, length() sums the step 0→1 and
    // lengthBetweenSegments() sums 1→2.
    if (segmentStarts_[i] == betweenSegments) {
      total += Geodesy::distance(points_[i - 1].latitude, points_[i - 1].longitude,
                                 points_[i].latitude, points_[i].longitude);
    }
  }
  return total;
}

GpxTrack::State GpxTrack::stateAt(double time) const {
  // Times outside the track read as the first or last point.
  time = std::clamp(time, startTime(), endTime());
  auto after = std::upper_bound(points_.begin(), points_.end(), time,
                                [](double t, const TrackPoint& p) { return t < p.time; });
  // `i` is the last point at or before `time`; at endTime upper_bound answers the end, so `i` is
  // the last point and is moved back one to keep a pair, with fraction 1.
  size_t i = after == points_.begin() ? 0 : static_cast<size_t>(after - points_.begin()) - 1;
  if (i + 1 >= points_.size()) {
    i = points_.size() - 2;
  }
  const TrackPoint& a = points_[i];
  const TrackPoint& b = points_[i + 1];
  State state;
  double span = b.time - a.time;
  // Equal times (span 0) give the later point.
  double fraction = span > 0 ? std::clamp((time - a.time) / span, 0.0, 1.0) : 1.0;
  double distance = Geodesy::distance(a.latitude, a.longitude, b.latitude, b.longitude);
  if (distance > 0) {
    Geodesy::destination(a.latitude, a.longitude,
                         Geodesy::bearing(a.latitude, a.longitude, b.latitude, b.longitude),
                         distance * fraction, state.latitude, state.longitude);
  } else {
    state.latitude = a.latitude;
    state.longitude = a.longitude;
  }
  // A point without <ele> borrows its neighbour's, so the height stays flat; when both lack it the
  // state has no elevation.
  if (a.elevation || b.elevation) {
    double ea = a.elevation.value_or(*b.elevation);
    double eb = b.elevation.value_or(ea);
    state.elevation = ea + (eb - ea) * fraction;
  }
  // The average speed of the whole step, the same at every moment between its two points; 0 for
  // equal times.
  state.speed = span > 0 ? distance / span : 0;
  // The course of the step that begins at `a`.
  state.course = courses_[i];
  return state;
}

}  // namespace platform::sim
