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
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Sim/GpxTrack.hpp"
#include "VelmoraDemo/EventLineReader.hpp"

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
// map can place (a latitude of 1e308, say), and in `withoutCoordinates` those
// that have none that can be read: they are in neither file. A record left
// unread (null: a signal ended the reading) is neither.
std::vector<Point> points(const std::vector<UploadReceiver::Received>& received,
                          const std::map<std::string, int>& processOf, int64_t& offTheGlobe,
                          int64_t& withoutCoordinates) {
  std::vector<Point> out;
  for (const auto& r : received) {
    if (r.record.is_null()) {
      continue;
    }
    const platform::Dictionary& coords = objectAt(r.record, "coords");
    if (!coords.contains("latitude") || !coords.contains("longitude") ||
        !coords["latitude"].is_number() || !coords["longitude"].is_number()) {
      ++withoutCoordinates;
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
    // What the record has, and only that: a heading of -1 is the engine's
    // word for a fix without a course, which a map would draw as one.
    for (const char* key : {"accuracy", "speed", "heading"}) {
      if (coords.contains(key) && !(std::string_view(key) == "heading" && coords[key].is_number() &&
                                    coords[key].get<double>() < 0)) {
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

// The stretches without fixes, merged where they meet, longer than a
// minute: only there did the fixes stop.
std::vector<std::pair<double, double>> longStretches(std::vector<std::pair<double, double>> all) {
  std::sort(all.begin(), all.end());
  std::vector<std::pair<double, double>> merged;
  for (const auto& stretch : all) {
    if (!merged.empty() && stretch.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, stretch.second);
    } else {
      merged.push_back(stretch);
    }
  }
  std::erase_if(merged, [](const std::pair<double, double>& stretch) {
    return !(stretch.second - stretch.first > platform::sim::GpxTrack::kLongestStepSeconds);
  });
  return merged;
}

// The received points in time order, one segment for each stretch with
// fixes of one process. A segment of one point (the only record of a
// process, say) goes with its neighbour: a track of one point is no line.
std::vector<std::vector<const Point*>> segments(
    const std::vector<Point>& all, const std::vector<std::pair<double, double>>& withoutFixes) {
  std::vector<const Point*> ordered;
  for (const auto& p : all) {
    ordered.push_back(&p);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Point* a, const Point* b) { return a->timestamp < b->timestamp; });
  const std::vector<std::pair<double, double>> stops = longStretches(withoutFixes);
  auto stoppedBetween = [&stops](const Point& a, const Point& b) {
    std::optional<double> from = gx::DateFormatter::parse(a.timestamp);
    std::optional<double> to = gx::DateFormatter::parse(b.timestamp);
    return from && to &&
           std::any_of(stops.begin(), stops.end(), [&](const std::pair<double, double>& stretch) {
             return stretch.first < *to && stretch.second > *from;
           });
  };
  std::vector<std::vector<const Point*>> found;
  for (const Point* p : ordered) {
    if (found.empty() || p->process != found.back().back()->process ||
        stoppedBetween(*found.back().back(), *p)) {
      found.emplace_back();
    }
    found.back().push_back(p);
  }
  std::vector<std::vector<const Point*>> joined;
  for (auto& segment : found) {
    if (segment.size() == 1 && !joined.empty()) {
      joined.back().push_back(segment.front());
    } else {
      joined.push_back(std::move(segment));
    }
  }
  if (joined.size() > 1 && joined.front().size() == 1) {
    joined[1].insert(joined[1].begin(), joined.front().front());
    joined.erase(joined.begin());
  }
  return joined;
}

// Records written between two looks at whether the writing is to stop.
constexpr size_t kRecordsBetweenLooks = 1000;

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
  // The script prints what it likes, megabytes a line if it will: only what
  // the summary reads is kept, and the log takes the text as it came.
  const std::string_view text = std::string_view(line).substr(space + 1);
  EventLineReader::Result read = EventLineReader::read(text);
  if (read.tooDeep) {
    return Line::TooDeep;
  }
  if (!read.parsed) {
    return Line::NotAnEvent;
  }
  event.data = std::move(read.kept);
  event.at = at;
  event.process = process;
  platform::MutexLock lock(mutex_);
  platform::Dictionary entry = {
      {"at", gx::DateFormatter::format(at)}, {"process", process}, {"event", event.name}};
  // Replaced where the name is not UTF-8, rather than thrown on; the data
  // parsed, so it is JSON in UTF-8 already.
  std::string head = entry.dump(-1, ' ', false, platform::Dictionary::error_handler_t::replace);
  head.pop_back();
  log_ << head << ",\"data\":" << text << "}\n";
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

std::vector<std::string> DriveReport::finish(const Totals& totals, Findings& findings,
                                             const std::function<bool()>& stop) {
  platform::MutexLock lock(mutex_);
  // The engine's word, and its store's: the script's lines may say anything.
  const bool started = totals.engineStarted || !committed_.empty();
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
  for (std::string& line : serverLines(totals, findings, stop)) {
    lines.push_back(std::move(line));
  }
  // The bundle prints what it likes: what only its lines tell is set apart.
  for (std::string& line : scriptLines(totals)) {
    lines.push_back(std::move(line));
  }
  lines.push_back("  wall time            " + fixed(totals.wallSeconds, 1) + " s");
  log_.close();
  if (logFailed_ || log_.fail()) {
    findings.unwritten.insert(findings.unwritten.begin(), "events.jsonl");
  }
  return lines;
}

std::vector<std::string> DriveReport::serverLines(const Totals& totals, Findings& findings,
                                                  const std::function<bool()>& stop) const {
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
  if (!totals.received) {
    return {"  server received      not known (uploads went to --url)"};
  }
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
    for (const auto& uuid : totals.stillStoredUuids) {
      findings.deliveredStillStored += distinct.count(uuid);
    }
  }
  findings.unwritten = writeReceived(totals, findings, stop);
  return {"  server received      " + std::to_string(totals.received->size()),
          "  duplicates           " + std::to_string(duplicates),
          "  stored, not received " + std::to_string(missing)};
}

std::vector<std::string> DriveReport::scriptLines(const Totals& totals) const {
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
  auto joined = [](size_t count, const std::vector<std::string>& items) {
    std::string text = std::to_string(count);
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
  // The device goes on from one segment to the next without fixes, and the
  // engine's distance takes in the way between them.
  double way = totals.trackMetres + totals.betweenSegmentsMetres;
  double share = way > 0 ? distance / way * 100 : 0;
  return {"  as the script's lines tell:",
          "    uploads            " + joined(posts, byStatus),
          "    motion changes     " + joined(changes.size(), changes),
          "    geofence events    " + joined(geofences.size(), geofences),
          "    distance           " + fixed(distance / 1000, 2) + " km of a " +
              fixed(totals.trackMetres / 1000, 2) + " km track" +
              (totals.betweenSegmentsMetres > 0
                   ? " and " + fixed(totals.betweenSegmentsMetres / 1000, 2) +
                         " km between its segments"
                   : std::string()) +
              " (" + fixed(share, 1) + " %)",
          "    odometer           " + fixed(odometer.value_or(0) / 1000, 2) +
              " km (the engine's, kept from run to run)",
          "    heartbeats         " + std::to_string(heartbeats)};
}

std::vector<std::string> DriveReport::writeReceived(const Totals& totals, Findings& findings,
                                                    const std::function<bool()>& stop) const {
  std::vector<Point> all =
      points(*totals.received, processOf_, findings.offTheGlobe, findings.withoutCoordinates);
  bool stopped = totals.receivedCut;
  auto look = [&stop, &stopped](size_t written) {
    stopped = stopped || (written % kRecordsBetweenLooks == 0 && stop && stop());
    return !stopped;
  };
  std::vector<std::string> unwritten;

  std::ofstream geojson(outDir_ / "received.geojson", std::ios::trunc | std::ios::binary);
  geojson << "{\"type\": \"FeatureCollection\", \"features\": [";
  for (size_t i = 0; i < all.size() && look(i); ++i) {
    const Point& p = all[i];
    platform::Dictionary feature = {
        {"type", "Feature"},
        {"geometry", {{"type", "Point"}, {"coordinates", {p.longitude, p.latitude}}}},
        {"properties", p.properties}};
    geojson << (i == 0 ? "\n" : ",\n")
            << feature.dump(-1, ' ', false, platform::Dictionary::error_handler_t::replace);
  }
  geojson << "\n]}\n";
  geojson.close();
  if (stopped || geojson.fail()) {
    unwritten.push_back("received.geojson");
  }

  std::ofstream gpx(outDir_ / "received.gpx", std::ios::trunc | std::ios::binary);
  gpx << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<gpx version=\"1.1\" creator=\"VelmoraApp\" "
         "xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
         "  <trk><name>Received locations</name>\n";
  // A segment ends only where the device had no fixes for longer than a
  // minute or a new process of the app began, so that a map draws no line
  // across either and one along every stop.
  size_t written = 0;
  for (const auto& segment : segments(all, totals.withoutFixes)) {
    if (stopped) {
      break;
    }
    gpx << "    <trkseg>\n";
    for (const Point* p : segment) {
      if (!look(written++)) {
        break;
      }
      gpx << "      <trkpt lat=\"" << gx::NumberText::format(p->latitude) << "\" lon=\""
          << gx::NumberText::format(p->longitude) << "\">";
      if (p->altitude) {
        gpx << "<ele>" << gx::NumberText::format(*p->altitude) << "</ele>";
      }
      // A timestamp of the records' one format is the GPX form already (UTC,
      // "Z"); anything else is left out rather than written into the XML.
      if (gx::DateFormatter::parse(p->timestamp)) {
        gpx << "<time>" << p->timestamp << "</time>";
      }
      gpx << "</trkpt>\n";
    }
    gpx << "    </trkseg>\n";
  }
  gpx << "  </trk>\n</gpx>\n";
  gpx.close();
  if (stopped || gpx.fail()) {
    unwritten.push_back("received.gpx");
  }
  return unwritten;
}

}  // namespace velmora
