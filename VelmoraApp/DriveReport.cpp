/*
 * Collects tagged event lines from a run, appends each to `events.jsonl` as it arrives, and at the
 * end builds a text summary. When the uploads the server received are known, it also writes them
 * out as GeoJSON and GPX. `open` must come first, since it sets the output folder and the log that
 * `takeLine` and `finish` use. One mutex guards the log, the event list and the folder.
 */
#include "VelmoraApp/DriveReport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "GXLocationManager/Util/DateFormatter.hpp"
#include "GXLocationManager/Util/NumberText.hpp"

namespace velmora {

namespace {

// Rounds to whole seconds and does not wrap hours; for example, 3725.4 gives "1:02:05".
std::string clockTime(double seconds) {
  auto total = static_cast<int64_t>(std::llround(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return text;
}

// Rounds half away from zero at the given decimals; for example, `fixed(12.345, 1)` scales to
// 123.45, rounds to 123 and gives 12.3.
std::string fixed(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return gx::NumberText::format(std::round(value * scale) / scale);
}

// The records the server got: each location of a record, or a geofence
// event's.
struct Point {
  double latitude = 0;
  double longitude = 0;
  std::string timestamp;
  platform::Dictionary properties;
};

std::vector<Point> points(const std::vector<UploadReceiver::Received>& received) {
  std::vector<Point> out;
  for (const auto& r : received) {
    // A record that is not an object, or has no `coords` holding both latitude and longitude,
    // yields no point.
    const auto& coords = r.record.is_object() ? r.record.value("coords", platform::Dictionary())
                                              : platform::Dictionary();
    if (!coords.is_object() || !coords.contains("latitude") || !coords.contains("longitude")) {
      continue;
    }
    Point p;
    p.latitude = coords.value("latitude", 0.0);
    p.longitude = coords.value("longitude", 0.0);
    p.timestamp = r.record.value("timestamp", "");
    // Fields absent from the record fall back to false, 0 or an empty string, so every point has
    // the same property keys.
    p.properties = {{"uuid", r.uuid},
                    {"timestamp", p.timestamp},
                    {"is_moving", r.record.value("is_moving", false)},
                    {"odometer", r.record.value("odometer", 0.0)},
                    {"event", r.record.value("event", "")}};
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

bool DriveReport::open(const std::filesystem::path& outDir, std::string& error) {
  std::lock_guard lock(mutex_);
  outDir_ = outDir;
  // `trunc` starts the log empty on each `open`, rather than appending to an earlier run's log.
  log_.open(outDir / "events.jsonl", std::ios::trunc);
  if (!log_) {
    error = "cannot write " + (outDir / "events.jsonl").string();
    return false;
  }
  return true;
}

bool DriveReport::takeLine(const std::string& line, double at, int process) {
  // A line is taken only as the prefix, then an event name up to the first space, then JSON. For
  // example, the prefix followed by `location {"uuid":"a"}` gives the name "location" with that
  // object as data.
  const std::string prefix = kEventPrefix;
  if (line.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  auto space = line.find(' ', prefix.size());
  if (space == std::string::npos) {
    return false;
  }
  Event event;
  event.name = line.substr(prefix.size(), space - prefix.size());
  // With no callback and exceptions off, malformed JSON yields a discarded value instead of
  // throwing, and the line is refused.
  event.data = platform::Dictionary::parse(line.substr(space + 1), nullptr, false);
  if (event.data.is_discarded()) {
    return false;
  }
  event.at = at;
  event.process = process;
  // The parsing above runs unlocked. The log write and the `events_` push happen together under
  // the lock, so the file order matches `events_`.
  std::lock_guard lock(mutex_);
  platform::Dictionary entry = {{"at", gx::DateFormatter::format(at)},
                                {"process", process},
                                {"event", event.name},
                                {"data", event.data}};
  log_ << entry.dump() << '\n';
  // Flushing each line keeps the log complete up to the last event even if `finish` is never
  // reached.
  log_.flush();
  events_.push_back(std::move(event));
  return true;
}

std::vector<std::string> DriveReport::finish(const Totals& totals) {
  std::lock_guard lock(mutex_);
  // A set, so a uuid reported more than once counts as one stored location.
  std::set<std::string> stored;
  std::vector<std::string> changes;
  std::vector<std::string> geofences;
  size_t heartbeats = 0;
  double odometer = 0;
  for (const auto& event : events_) {
    const auto& data = event.data;
    // Sample locations are not counted. The odometer ends at the last counted location's value,
    // keeping the previous value when a location has none.
    if (event.name == "location" && data.is_object() && !data.value("sample", false) &&
        data.contains("uuid")) {
      stored.insert(data.value("uuid", ""));
      odometer = data.value("odometer", odometer);
    } else if (event.name == "geofence" && data.is_object()) {
      const auto& location = data.value("location", platform::Dictionary::object());
      if (location.is_object() && location.contains("uuid")) {
        stored.insert(location.value("uuid", ""));
      }
      // Characters 11 to 18 of the formatted stamp are its clock time, HH:MM:SS.
      geofences.push_back(data.value("action", "?") + " " + data.value("identifier", "?") + " " +
                          gx::DateFormatter::format(event.at).substr(11, 8));
    } else if (event.name == "motionchange" && data.is_object()) {
      changes.push_back(std::string(data.value("isMoving", false) ? "moving " : "stationary ") +
                        gx::DateFormatter::format(event.at).substr(11, 8));
    } else if (event.name == "heartbeat") {
      ++heartbeats;
    }
  }
  auto joined = [](const std::vector<std::string>& items) {
    // Gives the count, then the items; for example, {"a","b"} gives "2: a, b", and an empty list
    // gives "0".
    std::string text = std::to_string(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      text += (i == 0 ? ": " : ", ") + items[i];
    }
    return text;
  };
  std::vector<std::string> lines;
  lines.push_back("Drive summary");
  lines.push_back("  simulated duration   " + clockTime(totals.simulatedSeconds));
  lines.push_back("  fixes delivered      " + std::to_string(totals.fixesDelivered));
  lines.push_back("  locations stored     " + std::to_string(stored.size()));
  if (totals.received) {
    std::set<std::string> distinct;
    // Every receipt of a uuid after its first counts as a duplicate; for example, uuids a, a, b
    // give 1.
    size_t duplicates = 0;
    for (const auto& r : *totals.received) {
      if (!distinct.insert(r.uuid).second) {
        ++duplicates;
      }
    }
    size_t missing = 0;
    // Counts uuids the app stored that never reached the server; received uuids the app never
    // logged do not count here.
    for (const auto& uuid : stored) {
      missing += distinct.count(uuid) == 0 ? 1 : 0;
    }
    lines.push_back("  server received      " + std::to_string(totals.received->size()));
    lines.push_back("  duplicates           " + std::to_string(duplicates));
    lines.push_back("  stored, not received " + std::to_string(missing));
    writeReceived(*totals.received);
  } else {
    lines.push_back("  server received      not known (uploads went to --url)");
  }
  lines.push_back("  motion changes       " + joined(changes));
  lines.push_back("  geofence events      " + joined(geofences));
  // A zero track length gives 0 % instead of dividing by zero; for example, 4500 m over a 5000 m
  // track gives 90 %.
  double share = totals.trackMetres > 0 ? odometer / totals.trackMetres * 100 : 0;
  lines.push_back("  odometer             " + fixed(odometer / 1000, 2) + " km of a " +
                  fixed(totals.trackMetres / 1000, 2) + " km track (" + fixed(share, 1) + " %)");
  lines.push_back("  heartbeats           " + std::to_string(heartbeats));
  lines.push_back("  wall time            " + fixed(totals.wallSeconds, 1) + " s");
  return lines;
}

void DriveReport::writeReceived(const std::vector<UploadReceiver::Received>& received) const {
  // Only records with coordinates appear in either file, so the feature count can be lower than
  // the received count.
  std::vector<Point> all = points(received);
  platform::Dictionary features = platform::Dictionary::array();
  for (const auto& p : all) {
    features.push_back(
        {{"type", "Feature"},
         {"geometry", {{"type", "Point"}, {"coordinates", {p.longitude, p.latitude}}}},
         {"properties", p.properties}});
  }
  platform::Dictionary collection = {{"type", "FeatureCollection"}, {"features", features}};
  std::ofstream(outDir_ / "received.geojson", std::ios::trunc) << collection.dump(1) << '\n';

  std::ofstream gpx(outDir_ / "received.gpx", std::ios::trunc);
  gpx << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<gpx version=\"1.1\" creator=\"VelmoraApp\" "
         "xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
         "  <trk><name>Received locations</name><trkseg>\n";
  // The pointers index into `all`, which stays unchanged for the rest of the function. The stable
  // sort keeps receive order among equal stamps, and string comparison orders stamps of one fixed
  // format by time. The GeoJSON above keeps receive order.
  std::vector<const Point*> ordered;
  for (const auto& p : all) {
    ordered.push_back(&p);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Point* a, const Point* b) { return a->timestamp < b->timestamp; });
  for (const Point* p : ordered) {
    gpx << "    <trkpt lat=\"" << gx::NumberText::format(p->latitude) << "\" lon=\""
        << gx::NumberText::format(p->longitude) << "\">";
    // A timestamp of the records' one format is the GPX form already (UTC,
    // "Z"); anything else is left out rather than written into the XML.
    if (gx::DateFormatter::parse(p->timestamp)) {
      gpx << "<time>" << p->timestamp << "</time>";
    }
    gpx << "</trkpt>\n";
  }
  gpx << "  </trkseg></trk>\n</gpx>\n";
}

}  // namespace velmora
