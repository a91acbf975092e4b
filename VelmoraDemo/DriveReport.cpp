#include "VelmoraDemo/DriveReport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "GXLocationManager/Util/DateFormatter.hpp"
#include "GXLocationManager/Util/DictionaryReader.hpp"
#include "GXLocationManager/Util/NumberText.hpp"
#include "Platform/Foundation/JsonReader.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Sim/GpxTrack.hpp"

namespace velmora {

namespace {

std::string clockTime(double seconds) {
  auto total = static_cast<int64_t>(std::llround(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return text;
}

std::string fixed(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return gx::NumberText::format(std::round(value * scale) / scale);
}

// The fields of records and event lines come from the script and from
// whoever posted to the server: a field of another kind reads as missing.
std::optional<std::string> textAt(const platform::Dictionary& object, std::string_view key) {
  const platform::Dictionary* value = gx::DictionaryReader::member(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

bool flagAt(const platform::Dictionary& object, std::string_view key) {
  const platform::Dictionary* value = gx::DictionaryReader::member(object, key);
  return value != nullptr && gx::DictionaryReader::flag(*value).value_or(false);
}

const platform::Dictionary& objectAt(const platform::Dictionary& object, std::string_view key) {
  static const auto* none = new platform::Dictionary(platform::Dictionary::object());
  const platform::Dictionary* value = gx::DictionaryReader::member(object, key);
  return value != nullptr && value->is_object() ? *value : *none;
}

// Writes `text` to `file` whole, or answers false.
bool writeFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::trunc | std::ios::binary);
  out << text;
  out.close();
  return !out.fail();
}

// A coordinate as the files write it: 7 decimals, about a centimetre.
double coordinate(double degrees) {
  return std::round(degrees * 1e7) / 1e7;
}

// The records the server got: each location of a record, or a geofence
// event's.
struct Point {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude;
  std::string timestamp;
  // The process of the run that stored it; 0 when it came from an earlier
  // run.
  int process = 0;
  platform::Dictionary properties;
};

// Degrees a map can place: finite, and within the globe's range.
bool onTheGlobe(double latitude, double longitude) {
  return std::isfinite(latitude) && std::isfinite(longitude) && std::abs(latitude) <= 90 &&
         std::abs(longitude) <= 180;
}

// Counts in `offTheGlobe` the records whose coordinates are numbers that no
// map can place (a latitude of 1e308, say): they are in neither file.
std::vector<Point> points(const std::vector<UploadReceiver::Received>& received,
                          const std::map<std::string, int>& processOf, int64_t& offTheGlobe) {
  std::vector<Point> out;
  for (const auto& r : received) {
    const platform::Dictionary& coords = objectAt(r.record, "coords");
    if (!coords.contains("latitude") || !coords.contains("longitude") ||
        !coords["latitude"].is_number() || !coords["longitude"].is_number()) {
      continue;
    }
    double latitude = coords["latitude"].get<double>();
    double longitude = coords["longitude"].get<double>();
    if (!onTheGlobe(latitude, longitude)) {
      ++offTheGlobe;
      continue;
    }
    Point p;
    p.latitude = coordinate(latitude);
    p.longitude = coordinate(longitude);
    // A negative altitude accuracy says the altitude is not valid: neither
    // file gives a height for it, rather than one a map would take for sea
    // level.
    const platform::Dictionary* accuracy =
        gx::DictionaryReader::member(coords, "altitude_accuracy");
    bool valid = accuracy == nullptr || !accuracy->is_number() || accuracy->get<double>() >= 0;
    if (valid && coords.contains("altitude") && coords["altitude"].is_number() &&
        std::isfinite(coords["altitude"].get<double>())) {
      p.altitude = coords["altitude"].get<double>();
    }
    p.timestamp = textAt(r.record, "timestamp").value_or("");
    if (auto stored = processOf.find(r.uuid); stored != processOf.end()) {
      p.process = stored->second;
    }
    p.properties = {{"uuid", r.uuid}, {"timestamp", p.timestamp}};
    // What the record has, and only that.
    for (const char* key : {"accuracy", "speed", "heading"}) {
      if (coords.contains(key)) {
        p.properties[key] = coords[key];
      }
    }
    if (p.altitude) {
      p.properties["altitude"] = *p.altitude;
    }
    for (const char* key : {"is_moving", "event", "odometer", "activity", "battery"}) {
      if (r.record.contains(key)) {
        p.properties[key] = r.record[key];
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The time of day of a record's timestamp ("...T07:04:24.000Z"), or of the
// event's simulated moment when the record has none.
std::string timeOf(const platform::Dictionary& location, double at) {
  std::string timestamp = textAt(location, "timestamp").value_or("");
  if (!gx::DateFormatter::parse(timestamp)) {
    timestamp = gx::DateFormatter::format(at);
  }
  return timestamp.substr(11, 8);
}

}  // namespace

bool DriveReport::open(const std::filesystem::path& outDir, std::string& error) {
  platform::MutexLock lock(mutex_);
  outDir_ = outDir;
  log_.open(outDir / "events.jsonl", std::ios::trunc);
  if (!log_) {
    error = "cannot write " + (outDir / "events.jsonl").string();
    return false;
  }
  return true;
}

DriveReport::Line DriveReport::takeLine(const std::string& line, double at, int process) {
  const std::string prefix = kEventPrefix;
  if (line.compare(0, prefix.size(), prefix) != 0) {
    return Line::NotAnEvent;
  }
  auto space = line.find(' ', prefix.size());
  if (space == std::string::npos) {
    return Line::NotAnEvent;
  }
  Event event;
  event.name = line.substr(prefix.size(), space - prefix.size());
  // The script prints what it likes: the value is copied and written below,
  // which recurses once per level, and the plain parser's objects cost the
  // square of their members.
  bool tooDeep = false;
  event.data =
      platform::JsonReader::read(std::string_view(line).substr(space + 1), nullptr, &tooDeep);
  if (tooDeep) {
    return Line::TooDeep;
  }
  if (event.data.is_discarded()) {
    return Line::NotAnEvent;
  }
  event.at = at;
  event.process = process;
  platform::MutexLock lock(mutex_);
  platform::Dictionary entry = {{"at", gx::DateFormatter::format(at)},
                                {"process", process},
                                {"event", event.name},
                                {"data", event.data}};
  // Replaced where it is not UTF-8, rather than thrown on.
  log_ << entry.dump(-1, ' ', false, platform::Dictionary::error_handler_t::replace) << '\n';
  log_.flush();
  logFailed_ = logFailed_ || log_.fail();
  events_.push_back(std::move(event));
  return Line::Event;
}

void DriveReport::takeInsert(const std::string& uuid, bool stored, const std::string& reason,
                             int process) {
  platform::MutexLock lock(mutex_);
  meantToStore_.insert(uuid);
  if (stored) {
    committed_.insert(uuid);
    processOf_[uuid] = process;
  } else {
    ++refused_;
    if (refusedReason_.empty()) {
      refusedReason_ = reason;
    }
  }
}

void DriveReport::takeRemoval(const std::vector<std::string>& uuids, bool delivered) {
  if (delivered) {
    return;
  }
  platform::MutexLock lock(mutex_);
  removedUndelivered_.insert(removedUndelivered_.end(), uuids.begin(), uuids.end());
}

const std::vector<std::string>& DriveReport::fileNames() {
  static const auto* names =
      new std::vector<std::string>{"events.jsonl", "received.geojson", "received.gpx"};
  return *names;
}

std::vector<std::string> DriveReport::finish(const Totals& totals, Findings& findings) {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> changes;
  std::vector<std::string> geofences;
  std::map<std::string, size_t> uploads;
  size_t heartbeats = 0;
  double distance = 0;
  std::optional<double> odometer;
  // A relaunch shows where a list goes on in a later process.
  auto add = [](std::vector<std::string>& list, int& process, int now, const std::string& item) {
    list.push_back((now != process ? "[relaunch] " : "") + item);
    process = now;
  };
  int changesProcess = 1;
  int geofencesProcess = 1;
  for (const auto& event : events_) {
    const auto& data = event.data;
    if (!data.is_object()) {
      continue;
    }
    if (event.name == "location" && !flagAt(data, "sample") && textAt(data, "uuid")) {
      if (data.contains("odometer") && data["odometer"].is_number()) {
        double now = data["odometer"].get<double>();
        // Set back (to 0, say) by the script: this run's distance goes on
        // from the new value.
        distance += odometer && now >= *odometer ? now - *odometer : (odometer ? now : 0);
        odometer = now;
      }
    } else if (event.name == "geofence") {
      add(geofences, geofencesProcess, event.process,
          textAt(data, "action").value_or("?") + " " + textAt(data, "identifier").value_or("?") +
              " " + timeOf(objectAt(data, "location"), event.at));
    } else if (event.name == "motionchange") {
      add(changes, changesProcess, event.process,
          std::string(flagAt(data, "isMoving") ? "moving " : "stationary ") +
              timeOf(objectAt(data, "location"), event.at));
    } else if (event.name == "heartbeat") {
      ++heartbeats;
    } else if (event.name == "http") {
      // Status 0 is the engine's word for a post that got no answer.
      const platform::Dictionary* status = gx::DictionaryReader::member(data, "status");
      bool answered =
          status != nullptr && status->is_number_integer() && status->get<int64_t>() > 0;
      ++uploads[answered ? std::to_string(status->get<int64_t>()) : "none"];
    }
  }
  // The engine's word, and its store's: the script's lines may say anything.
  const bool started = totals.engineStarted || !committed_.empty();
  auto joined = [](const std::vector<std::string>& items) {
    std::string text = std::to_string(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      text += (i == 0 ? ": " : ", ") + items[i];
    }
    return text;
  };
  size_t posts = 0;
  std::vector<std::string> byStatus;
  for (const auto& [status, count] : uploads) {
    posts += count;
    byStatus.push_back(status + " x " + std::to_string(count));
  }
  std::string uploadLine = std::to_string(posts);
  for (size_t i = 0; i < byStatus.size(); ++i) {
    uploadLine += (i == 0 ? ": " : ", ") + byStatus[i];
  }

  std::vector<std::string> lines;
  lines.push_back("Drive summary (times UTC)");
  lines.push_back("  simulated duration   " + clockTime(totals.simulatedSeconds));
  lines.push_back("  fixes delivered      " + std::to_string(totals.fixesDelivered));
  if (!started) {
    lines.push_back("  tracking             never started: " + totals.notStartedBecause);
  }
  lines.push_back("  locations stored     " + std::to_string(committed_.size()));
  lines.push_back("  still in the store   " +
                  (totals.stillStored ? std::to_string(*totals.stillStored)
                                      : std::string("not known (the store cannot be counted)")));
  findings.refused = refused_;
  findings.refusedReason = refusedReason_;
  std::set<std::string> distinct;
  size_t duplicates = 0;
  if (totals.received) {
    for (const auto& r : *totals.received) {
      if (!distinct.insert(r.uuid).second) {
        ++duplicates;
      }
    }
  }
  // A row deleted undelivered that the app's own server holds all the same
  // (its reply was lost on the way) is not lost.
  const std::set<std::string> removed(removedUndelivered_.begin(), removedUndelivered_.end());
  for (const auto& uuid : removedUndelivered_) {
    findings.deleted += distinct.count(uuid) == 0 ? 1 : 0;
  }
  if (totals.received) {
    size_t missing = 0;
    for (const auto& uuid : meantToStore_) {
      missing += distinct.count(uuid) == 0 ? 1 : 0;
    }
    if (totals.stillStored) {
      for (const auto& uuid : committed_) {
        findings.lost += distinct.count(uuid) == 0 && totals.stillStoredUuids.count(uuid) == 0 &&
                                 removed.count(uuid) == 0
                             ? 1
                             : 0;
      }
    }
    lines.push_back("  server received      " + std::to_string(totals.received->size()));
    lines.push_back("  duplicates           " + std::to_string(duplicates));
    lines.push_back("  stored, not received " + std::to_string(missing));
    findings.unwritten = writeReceived(*totals.received, findings.offTheGlobe);
    if (totals.receivedCut) {
      for (const char* name : {"received.geojson", "received.gpx"}) {
        if (std::find(findings.unwritten.begin(), findings.unwritten.end(), name) ==
            findings.unwritten.end()) {
          findings.unwritten.push_back(name);
        }
      }
    }
  } else {
    lines.push_back("  server received      not known (uploads went to --url)");
  }
  // The bundle prints what it likes: what only its lines tell is set apart.
  lines.push_back("  as the script's lines tell:");
  lines.push_back("    uploads            " + uploadLine);
  lines.push_back("    motion changes     " + joined(changes));
  lines.push_back("    geofence events    " + joined(geofences));
  // The device goes on from one segment to the next without fixes, and the
  // engine's distance takes in the way between them.
  double way = totals.trackMetres + totals.betweenSegmentsMetres;
  double share = way > 0 ? distance / way * 100 : 0;
  lines.push_back(
      "    distance           " + fixed(distance / 1000, 2) + " km of a " +
      fixed(totals.trackMetres / 1000, 2) + " km track" +
      (totals.betweenSegmentsMetres > 0
           ? " and " + fixed(totals.betweenSegmentsMetres / 1000, 2) + " km between its segments"
           : std::string()) +
      " (" + fixed(share, 1) + " %)");
  lines.push_back("    odometer           " + fixed(odometer.value_or(0) / 1000, 2) +
                  " km (the engine's, kept from run to run)");
  lines.push_back("    heartbeats         " + std::to_string(heartbeats));
  lines.push_back("  wall time            " + fixed(totals.wallSeconds, 1) + " s");
  log_.close();
  if (logFailed_ || log_.fail()) {
    findings.unwritten.insert(findings.unwritten.begin(), "events.jsonl");
  }
  return lines;
}

std::vector<std::string> DriveReport::writeReceived(
    const std::vector<UploadReceiver::Received>& received, int64_t& offTheGlobe) const {
  std::vector<Point> all = points(received, processOf_, offTheGlobe);
  platform::Dictionary features = platform::Dictionary::array();
  for (const auto& p : all) {
    features.push_back(
        {{"type", "Feature"},
         {"geometry", {{"type", "Point"}, {"coordinates", {p.longitude, p.latitude}}}},
         {"properties", p.properties}});
  }
  platform::Dictionary collection = {{"type", "FeatureCollection"}, {"features", features}};
  std::vector<std::string> unwritten;
  if (!writeFile(
          outDir_ / "received.geojson",
          collection.dump(1, ' ', false, platform::Dictionary::error_handler_t::replace) + '\n')) {
    unwritten.push_back("received.geojson");
  }

  std::ostringstream gpx;
  gpx << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<gpx version=\"1.1\" creator=\"VelmoraApp\" "
         "xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
         "  <trk><name>Received locations</name>\n";
  std::vector<const Point*> ordered;
  for (const auto& p : all) {
    ordered.push_back(&p);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Point* a, const Point* b) { return a->timestamp < b->timestamp; });
  // A segment ends where the fixes stopped for longer than a minute or a
  // new process of the app began, so that a map draws no line across.
  const Point* previous = nullptr;
  for (const Point* p : ordered) {
    std::optional<double> time = gx::DateFormatter::parse(p->timestamp);
    if (previous == nullptr) {
      gpx << "    <trkseg>\n";
    } else {
      std::optional<double> before = gx::DateFormatter::parse(previous->timestamp);
      if (p->process != previous->process ||
          (time && before && *time - *before > platform::sim::GpxTrack::kLongestStepSeconds)) {
        gpx << "    </trkseg>\n    <trkseg>\n";
      }
    }
    previous = p;
    gpx << "      <trkpt lat=\"" << gx::NumberText::format(p->latitude) << "\" lon=\""
        << gx::NumberText::format(p->longitude) << "\">";
    if (p->altitude) {
      gpx << "<ele>" << gx::NumberText::format(*p->altitude) << "</ele>";
    }
    // A timestamp of the records' one format is the GPX form already (UTC,
    // "Z"); anything else is left out rather than written into the XML.
    if (time) {
      gpx << "<time>" << p->timestamp << "</time>";
    }
    gpx << "</trkpt>\n";
  }
  if (previous != nullptr) {
    gpx << "    </trkseg>\n";
  }
  gpx << "  </trk>\n</gpx>\n";
  if (!writeFile(outDir_ / "received.gpx", gpx.str())) {
    unwritten.push_back("received.gpx");
  }
  return unwritten;
}

}  // namespace velmora
