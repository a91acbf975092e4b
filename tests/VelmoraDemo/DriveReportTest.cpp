// The drive report and the run's exit status, without running the app: what
// the summary counts, what it says is lost, and which files it could not
// write.

#include "VelmoraDemo/DriveReport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GXLocationManager/Util/DateFormatter.hpp"
#include "VelmoraDemo/DriveRunner.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using velmora::DriveReport;
using velmora::DriveRunner;
using velmora::UploadReceiver;

// Ends every line with a newline, the last one included, so a label can be searched for at a line
// start.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  return text;
}

// A missing file reads as an empty string.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after `label` in the summary; -1 when it is missing.
double figure(const std::string& text, const std::string& label) {
  // The label must follow two spaces and be padded by at least one space before its number. Only
  // the first match is read, as a double.
  std::smatch match;
  return std::regex_search(text, match, std::regex("  " + label + " +([0-9.]+)"))
             ? std::stod(match[1])
             : -1;
}

// Sets the record's uuid field to the pair's key, replacing any it had.
UploadReceiver::Received received(const std::string& uuid, platform::Dictionary record) {
  record["uuid"] = uuid;
  return {uuid, std::move(record)};
}

// A fix with a fixed time and place; only its altitude accuracy varies.
platform::Dictionary located(double altitudeAccuracy) {
  return {{"timestamp", "2026-12-16T07:00:00.000Z"},
          {"coords",
           {{"latitude", 52.5},
            {"longitude", 13.37},
            {"altitude", 34.5},
            {"altitude_accuracy", altitudeAccuracy}}}};
}

// A report open on a folder of its own, over a store left empty, that is to
// sum up what the server received.
struct OpenReport {
  testsupport::TempDir dir;
  DriveReport report;
  DriveReport::Totals totals;
  DriveReport::Findings findings;
  // stillStored is 0, and received is engaged but empty. finish therefore sees a store that was
  // counted and a server whose records are known, and each test fills in only what it needs.
  OpenReport() {
    std::string error;
    EXPECT_TRUE(report.open(dir.path(), error)) << error;
    totals.stillStored = 0;
    totals.received.emplace();
  }
  void finish() { report.finish(totals, findings); }
};

// Counts non-overlapping matches of the pattern over the whole text.
size_t occurrences(const std::string& text, const std::string& pattern) {
  std::regex expression(pattern);
  return static_cast<size_t>(std::distance(
      std::sregex_iterator(text.begin(), text.end(), expression), std::sregex_iterator()));
}

TEST(DriveReportTest, FieldsOfTheWrongKindAreSkippedNotThrownOn) {
  testsupport::TempDir dir;
  DriveReport report;
  std::string error;
  ASSERT_TRUE(report.open(dir.path(), error)) << error;
  // Each payload has a field of the wrong type, a status that is not a number or not an answer, or
  // no object at all; every line must still be taken as an event.
  for (const char* line :
       {"event location {\"uuid\":5}", "event location {\"uuid\":\"a\",\"sample\":\"yes\"}",
        "event geofence {\"action\":7,\"identifier\":[1],\"location\":{\"timestamp\":3}}",
        "event motionchange {\"isMoving\":\"true\",\"location\":[]}",
        "event http {\"status\":\"200\"}", "event http {\"status\":0}",
        "event http {\"status\":503}", "event enabledchange {\"enabled\":{}}",
        "event heartbeat 5"}) {
    EXPECT_EQ(report.takeLine(line, 1.7e9, 1), DriveReport::Line::Event) << line;
  }
  DriveReport::Totals totals;
  totals.stillStored = 0;
  platform::Dictionary numbered = located(3);
  // A numeric timestamp where a text one is expected.
  numbered["timestamp"] = 1234;
  totals.received = std::vector<UploadReceiver::Received>{
      received("u1", numbered), received("u2", {{"coords", "north"}, {"timestamp", nullptr}})};
  DriveReport::Findings findings;
  std::string text = joined(report.finish(totals, findings));
  // Geofence fields that are not strings print as ?.
  EXPECT_NE(text.find("    geofence events    1: ? ? "), std::string::npos) << text;
  // isMoving given as the string "true" is not taken as moving.
  EXPECT_NE(text.find("    motion changes     1: stationary "), std::string::npos) << text;
  // No answer, and an answer that is not a status, are both "none".
  EXPECT_NE(text.find("    uploads            3: 503 x 1, none x 2"), std::string::npos) << text;
  // Each figure only the script's lines tell is set apart as theirs, and
  // the figures the app knows itself are not.
  const size_t heading = text.find("\n  as the script's lines tell:\n");
  ASSERT_NE(heading, std::string::npos) << text;
  for (const char* label :
       {"uploads", "motion changes", "geofence events", "distance", "odometer", "heartbeats"}) {
    EXPECT_GT(text.find("\n    " + std::string(label) + " "), heading) << label << "\n" << text;
  }
  // find from the start returns the first such line, which must come before the heading.
  for (const char* label : {"locations stored", "still in the store", "server received"}) {
    EXPECT_LT(text.find("\n  " + std::string(label) + " "), heading) << label << "\n" << text;
  }
  // Nothing failed to be written.
  EXPECT_TRUE(findings.unwritten.empty());
  // The one with coordinates is in the files, without its timestamp.
  std::string track = read(dir / "received.gpx");
  // The point carries no time element, since its timestamp was a number.
  EXPECT_NE(track.find("<trkpt lat=\"52.5\" lon=\"13.37\"><ele>34.5</ele></trkpt>"),
            std::string::npos)
      << track;
}

TEST(DriveReportTest, AnEventLineNestedBeyondTheBoundIsLeftOut) {
  testsupport::TempDir dir;
  DriveReport report;
  std::string error;
  ASSERT_TRUE(report.open(dir.path(), error)) << error;
  // Wraps levels - 1 nested arrays in an object, so the payload is levels deep in all; e.g. 3
  // gives {"deep":[[]]}.
  auto line = [](size_t levels) {
    return "event heartbeat {\"deep\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // The object counts one level.
  EXPECT_EQ(report.takeLine(line(platform::kMaxNesting), 1.7e9, 1), DriveReport::Line::Event);
  // One level past the bound is refused as too deep rather than taken as an event.
  EXPECT_EQ(report.takeLine(line(platform::kMaxNesting + 1), 1.7e9, 1), DriveReport::Line::TooDeep);
  // As deep as a bundle printed it: the copy and the dump of it ended the app.
  EXPECT_EQ(
      report.takeLine("event x " + std::string(100000, '[') + std::string(100000, ']'), 1.7e9, 1),
      DriveReport::Line::TooDeep);
  DriveReport::Totals totals;
  totals.stillStored = 0;
  DriveReport::Findings findings;
  std::string text = joined(report.finish(totals, findings));
  // Only the line within the bound is counted; the one past it adds no heartbeat.
  EXPECT_EQ(figure(text, "heartbeats"), 1) << text;
  std::string log = read(dir / "events.jsonl");
  // Only the kept line reaches events.jsonl, so it holds exactly one newline.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log.substr(0, 400);
}

TEST(DriveReportTest, AnAltitudeWithoutAccuracyIsLeftOutOfBothFiles) {
  OpenReport run;
  // 0 is the boundary: an accuracy of 0 m is a valid altitude.
  *run.totals.received = {received("invalid", located(-1)), received("exact", located(0))};
  run.finish();
  std::string track = read(run.dir / "received.gpx");
  // Both fixes are track points; only the one with a valid accuracy carries an elevation.
  EXPECT_EQ(occurrences(track, "<trkpt "), 2u) << track;
  EXPECT_EQ(occurrences(track, "<ele>"), 1u) << track;
  // Not 0 either, which a map takes for sea level.
  auto collection = platform::Dictionary::parse(read(run.dir / "received.geojson"), nullptr, false);
  ASSERT_TRUE(collection.is_object());
  std::map<std::string, platform::Dictionary> byUuid;
  // Features are keyed by uuid, so their order does not matter here.
  for (const auto& feature : collection["features"]) {
    byUuid[feature["properties"]["uuid"].get<std::string>()] = feature["properties"];
  }
  ASSERT_EQ(byUuid.size(), 2u) << collection.dump();
  EXPECT_FALSE(byUuid["invalid"].contains("altitude")) << byUuid["invalid"].dump();
  EXPECT_EQ(byUuid["exact"]["altitude"], 34.5) << byUuid["exact"].dump();
}

TEST(DriveReportTest, CoordinatesNoMapCanPlaceAreLeftOutOfBothFilesAndCounted) {
  struct Row {
    double latitude;
    double longitude;
    bool placed;
  };
  // The globe's edges are on it; a hair past them, or a number no degree
  // is, is not.
  const std::vector<Row> rows = {
      {1e308, 13.37, false}, {52.5, -1e308, false},      {90, 180, true},
      {-90, -180, true},     {90.0000001, 13.37, false}, {52.5, -180.0000001, false},
      {52.5, 13.37, true},
  };
  OpenReport run;
  size_t placed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    platform::Dictionary record = located(3);
    record["coords"]["latitude"] = rows[i].latitude;
    record["coords"]["longitude"] = rows[i].longitude;
    run.totals.received->push_back(received("row" + std::to_string(i), record));
    placed += rows[i].placed ? 1 : 0;
  }
  run.finish();
  // Four of the seven rows are off the globe: the two huge values and the two a hair past an edge.
  EXPECT_EQ(run.findings.offTheGlobe, static_cast<int64_t>(rows.size() - placed));
  auto collection = platform::Dictionary::parse(read(run.dir / "received.geojson"), nullptr, false);
  ASSERT_TRUE(collection.is_object());
  std::set<std::string> mapped;
  for (const auto& feature : collection["features"]) {
    // Every coordinate written must be a number.
    for (const auto& degrees : feature["geometry"]["coordinates"]) {
      EXPECT_TRUE(degrees.is_number()) << feature.dump();
    }
    mapped.insert(feature["properties"]["uuid"].get<std::string>());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string uuid = "row" + std::to_string(i);
    EXPECT_EQ(mapped.count(uuid), rows[i].placed ? 1u : 0u) << uuid;
  }
  std::string track = read(run.dir / "received.gpx");
  // No infinite value reaches the track as text.
  EXPECT_EQ(track.find("inf"), std::string::npos) << track;
  EXPECT_EQ(occurrences(track, "<trkpt "), placed) << track;
}

// The number of points of each segment of the received track.
std::vector<size_t> segmentSizes(const std::string& track) {
  std::vector<size_t> segments;
  // The lazy match stops at the first closing tag, so each segment is counted on its own; [\s\S]
  // lets it span newlines.
  std::regex segment("<trkseg>([\\s\\S]*?)</trkseg>");
  for (auto it = std::sregex_iterator(track.begin(), track.end(), segment);
       it != std::sregex_iterator(); ++it) {
    segments.push_back(occurrences((*it)[1], "<trkpt "));
  }
  return segments;
}

double at(const char* timestamp) {
  // The parse result is dereferenced, so every timestamp given here must parse.
  return *gx::DateFormatter::parse(timestamp);
}

TEST(DriveReportTest, TheTrackBreaksOnlyWhereTheFixesStoppedOrANewProcessBegan) {
  struct Row {
    const char* uuid;
    const char* timestamp;
    int process;  // 0: stored by an earlier run
  };
  // Ten minutes between two records of a stop is one stretch; so is an
  // outage of exactly a minute; one of a second more breaks it. A lone
  // record of its own goes with its neighbour.
  const std::vector<Row> rows = {
      {"a", "2026-12-16T07:00:00.000Z", 1}, {"b", "2026-12-16T07:10:00.000Z", 1},
      {"c", "2026-12-16T07:12:00.000Z", 1}, {"d", "2026-12-16T07:14:00.000Z", 1},
      {"e", "2026-12-16T07:14:01.000Z", 1}, {"f", "2026-12-16T07:14:02.000Z", 2},
      {"g", "2026-12-16T07:14:03.000Z", 2}, {"h", "2026-12-16T07:14:04.000Z", 0},
  };
  OpenReport run;
  // The first gap lasts exactly 60 s and does not break b from c. The next two meet at 12:40 and
  // join into 61 s, which breaks c from d. The change from process 1 to 2 breaks e from f. h has
  // no insert and stays with g. That gives a to c, d to e and f to h: 3, 2 and 3 points.
  run.totals.withoutFixes = {{at("2026-12-16T07:10:10.000Z"), at("2026-12-16T07:11:10.000Z")},
                             // Two that meet are one of 61 s.
                             {at("2026-12-16T07:12:10.000Z"), at("2026-12-16T07:12:40.000Z")},
                             {at("2026-12-16T07:12:40.000Z"), at("2026-12-16T07:13:11.000Z")}};
  // Received in another order than their times.
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    // Only rows with a process get an insert tagged with it; h gets none, as if an earlier run
    // stored it.
    if (row->process > 0) {
      run.report.takeInsert(row->uuid, true, "", row->process);
    }
    platform::Dictionary record = located(3);
    record["timestamp"] = row->timestamp;
    run.totals.received->push_back(received(row->uuid, record));
  }
  run.finish();
  std::string track = read(run.dir / "received.gpx");
  EXPECT_EQ(segmentSizes(track), (std::vector<size_t>{3, 2, 3})) << track;
}

TEST(DriveReportTest, AHeadingOfMinusOneIsLeftOutOfTheGeojson) {
  OpenReport run;
  for (double heading : {-1.0, 0.0, 271.5}) {
    platform::Dictionary record = located(3);
    record["coords"]["heading"] = heading;
    // std::to_string of a double gives six decimals, e.g. h-1.000000, so the three uuids differ.
    run.totals.received->push_back(received("h" + std::to_string(heading), record));
  }
  run.finish();
  auto collection = platform::Dictionary::parse(read(run.dir / "received.geojson"), nullptr, false);
  ASSERT_TRUE(collection.is_object());
  std::vector<platform::Dictionary> headings;
  for (const auto& feature : collection["features"]) {
    headings.push_back(feature["properties"].value("heading", platform::Dictionary()));
  }
  // Expected in the order the records were added. -1 leaves no heading property, read back as
  // null, while 0 is kept as a real bearing.
  EXPECT_EQ(headings, (std::vector<platform::Dictionary>{nullptr, 0.0, 271.5}));
}

TEST(DriveReportTest, RecordsWithoutCoordinatesThatCanBeReadAreCountedAsLeftOut) {
  OpenReport run;
  platform::Dictionary textual = located(3);
  textual["coords"]["latitude"] = "52.5";
  *run.totals.received = {
      received("placed", located(3)),
      {"discarded", platform::Dictionary(platform::Dictionary::value_t::discarded)},
      received("no coords", {{"timestamp", "2026-12-16T07:00:00.000Z"}}),
      received("text", textual),
      // Unread at a signal: not whole, but not left out.
      {"unread", nullptr}};
  run.finish();
  // Three are left out: the discarded value, the record without coords and the one whose latitude
  // is text. The null record, unread, is not counted, and the placed one is on the map.
  EXPECT_EQ(run.findings.withoutCoordinates, 3);
  EXPECT_EQ(run.findings.offTheGlobe, 0);
}

TEST(DriveReportTest, RowsStillStoredThatTheServerHoldsAreDeliveredNotUndelivered) {
  OpenReport run;
  for (const char* uuid : {"delivered", "kept", "sent"}) {
    // All three are taken as stored.
    run.report.takeInsert(uuid, true, "");
  }
  run.totals.stillStored = 2;
  // delivered is both at the server and in the store, kept is only in the store, and sent is only
  // at the server.
  run.totals.stillStoredUuids = {"delivered", "kept"};
  *run.totals.received = {received("delivered", located(3)), received("sent", located(3))};
  run.finish();
  EXPECT_EQ(run.findings.deliveredStillStored, 1);
  EXPECT_EQ(run.findings.lost, 0);
  // The arguments are the still-stored count and how many of those are delivered. 2 and 1 give an
  // undelivered line and a resend line; 2 and 2 give only the resend line.
  EXPECT_EQ(DriveRunner::storeLines(2, 1, ""),
            (std::vector<std::string>{
                "1 record is still in the engine's store, undelivered; the next run over this "
                "data folder uploads it",
                "1 record is delivered, but still in the engine's store: the next run over this "
                "data folder sends it again"}));
  EXPECT_EQ(DriveRunner::storeLines(2, 2, ""),
            std::vector<std::string>{"2 records are delivered, but still in the engine's store: "
                                     "the next run over this data folder sends them again"});
}

TEST(DriveReportTest, ASecondSignalEndsTheWritingAndTheFilesAreNotWhole) {
  OpenReport run;
  for (int i = 0; i < 2500; ++i) {
    run.totals.received->push_back(received("r" + std::to_string(i), located(3)));
  }
  // The signal comes while the files are written, after the first looks.
  int looks = 0;
  // The callback answers false twice, then true from the third call on, as a second signal would.
  std::string text =
      joined(run.report.finish(run.totals, run.findings, [&] { return ++looks > 2; }));
  // The summary still counts all 2500 records; only the files are cut short, named geojson first.
  EXPECT_EQ(figure(text, "server received"), 2500) << text;
  EXPECT_EQ(run.findings.unwritten, (std::vector<std::string>{"received.geojson", "received.gpx"}));
  EXPECT_LT(occurrences(read(run.dir / "received.geojson"), "\"Feature\""), 2500u);
}

TEST(DriveReportTest, OnlyWhatTheEngineMeantToStoreIsHeldAgainstTheServer) {
  testsupport::TempDir dir;
  DriveReport report;
  std::string error;
  ASSERT_TRUE(report.open(dir.path(), error)) << error;
  // Announced but never meant for the store (a watched position, say).
  for (const char* uuid : {"w1", "w2", "w3"}) {
    // Location events announce uuids, but without takeInsert they are not held against the server.
    report.takeLine(std::string("event location {\"uuid\":\"") + uuid + "\"}", 1.7e9, 1);
  }
  report.takeInsert("at-server", true, "");
  report.takeInsert("still-stored", true, "");
  report.takeInsert("vanished", true, "");
  // A refused insert counts as refused, with its reason, not as stored.
  report.takeInsert("refused", false, "database or disk is full");
  DriveReport::Totals totals;
  totals.stillStored = 1;
  totals.stillStoredUuids = {"still-stored"};
  totals.received = std::vector<UploadReceiver::Received>{received("at-server", located(3))};
  DriveReport::Findings findings;
  std::string text = joined(report.finish(totals, findings));
  // Three are stored: at-server, still-stored and vanished.
  EXPECT_EQ(figure(text, "locations stored"), 3) << text;
  EXPECT_EQ(figure(text, "stored, not received"), 3) << text;
  EXPECT_EQ(findings.refused, 1);
  EXPECT_EQ(findings.refusedReason, "database or disk is full");
  // Only vanished is lost: it was stored, is not at the server and is no longer in the store.
  EXPECT_EQ(findings.lost, 1);
}

TEST(DriveReportTest, RowsDeletedWithoutA2xxAreLostUnlessTheServerHasThem) {
  testsupport::TempDir dir;
  // Four stored: one delivered, two deleted without a 2xx, one gone without
  // a trace; the findings with another's server, then with the app's own,
  // which holds one of the deleted ones all the same.
  auto findingsWith = [&](std::optional<std::vector<UploadReceiver::Received>> received) {
    DriveReport report;
    std::string error;
    EXPECT_TRUE(report.open(dir.path(), error)) << error;
    for (const char* uuid : {"delivered", "purged", "purged-but-received", "vanished"}) {
      report.takeInsert(uuid, true, "");
    }
    // true marks a removal after a 2xx reply, false one without.
    report.takeRemoval({"delivered"}, true);
    report.takeRemoval({"purged", "purged-but-received"}, false);
    DriveReport::Totals totals;
    totals.stillStored = 0;
    totals.received = std::move(received);
    DriveReport::Findings findings;
    report.finish(totals, findings);
    return findings;
  };
  // With no record of what the server received, both purged rows count as deleted and vanished is
  // not counted as lost.
  DriveReport::Findings elsewhere = findingsWith(std::nullopt);
  EXPECT_EQ(elsewhere.deleted, 2);
  EXPECT_EQ(elsewhere.lost, 0);
  // With the app's own server, purged-but-received counts as delivered after all; purged stays
  // deleted and vanished becomes lost.
  DriveReport::Findings own = findingsWith(std::vector<UploadReceiver::Received>{
      received("delivered", located(3)), received("purged-but-received", located(3))});
  // Each loss counted once.
  EXPECT_EQ(own.deleted, 1);
  EXPECT_EQ(own.lost, 1);
}

TEST(DriveReportTest, FilesOfRecordsASignalLeftUnreadAreNotWhole) {
  testsupport::TempDir dir;
  DriveReport report;
  std::string error;
  ASSERT_TRUE(report.open(dir.path(), error)) << error;
  DriveReport::Totals totals;
  totals.stillStored = 0;
  totals.received =
      std::vector<UploadReceiver::Received>{received("read", located(3)), {"unread", nullptr}};
  // With the list marked as cut, the count still includes the unread record, but neither file
  // counts as whole.
  totals.receivedCut = true;
  DriveReport::Findings findings;
  std::string text = joined(report.finish(totals, findings));
  EXPECT_EQ(figure(text, "server received"), 2) << text;
  EXPECT_EQ(findings.unwritten, (std::vector<std::string>{"received.geojson", "received.gpx"}));
}

TEST(DriveReportTest, FilesThatCannotBeWrittenAreNamed) {
  testsupport::TempDir dir;
  DriveReport report;
  std::string error;
  ASSERT_TRUE(report.open(dir.path(), error)) << error;
  // A folder in its place makes the geojson unwritable, while the gpx is still written through to
  // its closing tag.
  std::filesystem::create_directory(dir / "received.geojson");
  DriveReport::Totals totals;
  totals.stillStored = 0;
  totals.received = std::vector<UploadReceiver::Received>{received("u", located(3))};
  DriveReport::Findings findings;
  report.finish(totals, findings);
  EXPECT_EQ(findings.unwritten, std::vector<std::string>{"received.geojson"});
  EXPECT_NE(read(dir / "received.gpx").find("</gpx>"), std::string::npos);
}

TEST(DriveReportTest, EveryKindOfLossHasItsLineFromOneLocationOn) {
  struct Case {
    const char* what;
    DriveReport::Findings findings;
    std::vector<std::string> lines;
  };
  auto with = [](auto change) {
    DriveReport::Findings f;
    change(f);
    return f;
  };
  // No findings give no lines. One line appears per kind of loss, and the count sets singular or
  // plural, e.g. 2 reads "2 locations were lost".
  const std::vector<Case> cases = {
      {"none", with([](DriveReport::Findings&) {}), {}},
      {"one refused",
       with([](DriveReport::Findings& f) {
         f.refused = 1;
         f.refusedReason = "database or disk is full";
       }),
       {"1 location was lost: the engine's store refused them (database or disk is full)"}},
      {"one deleted",
       with([](DriveReport::Findings& f) { f.deleted = 1; }),
       {"1 location was lost: the engine's store deleted them undelivered, with no 2xx reply for "
        "them (by its age or count limit, or at the script's request)"}},
      {"one lost",
       with([](DriveReport::Findings& f) { f.lost = 1; }),
       {"1 location was lost: the engine stored them, but they are neither at the server nor "
        "left in its store"}},
      {"two lost",
       with([](DriveReport::Findings& f) { f.lost = 2; }),
       {"2 locations were lost: the engine stored them, but they are neither at the server nor "
        "left in its store"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DriveRunner::lossLines(c.findings), c.lines) << c.what;
  }
}

TEST(DriveReportTest, TheExitStatusNamesTheWorstOutcomeFirst) {
  using Outcome = DriveRunner::Outcome;
  struct Case {
    const char* what;
    Outcome outcome;
    int status;
  };
  // Each case starts from remaining 0, a counted store with nothing left, and changes one or two
  // fields.
  auto with = [](auto change) {
    Outcome o;
    o.remaining = 0;
    change(o);
    return o;
  };
  // A signal gives 128 plus its number, 130 for 2 and 143 for 15. The cases also set the order of
  // rank. A lost record outranks unwritten files, which outrank a stuck script, which outranks a
  // signal, which outranks undelivered records. An unset remaining count counts as lost.
  const std::vector<Case> cases = {
      {"clean", with([](Outcome&) {}), 0},
      {"one undelivered", with([](Outcome& o) { o.remaining = 1; }), DriveRunner::kUndelivered},
      {"one refused", with([](Outcome& o) { o.refused = 1; }), DriveRunner::kLost},
      {"one lost", with([](Outcome& o) { o.lost = 1; }), DriveRunner::kLost},
      {"one deleted undelivered", with([](Outcome& o) { o.deleted = 1; }), DriveRunner::kLost},
      {"not counted", with([](Outcome& o) { o.remaining.reset(); }), DriveRunner::kLost},
      {"unwritten", with([](Outcome& o) { o.unwritten = true; }), DriveRunner::kUnwritten},
      {"stuck", with([](Outcome& o) { o.scriptStuck = true; }), DriveRunner::kScriptStuck},
      {"SIGINT", with([](Outcome& o) { o.signal = 2; }), 130},
      {"SIGTERM", with([](Outcome& o) { o.signal = 15; }), 143},
      {"SIGTERM, undelivered", with([](Outcome& o) { o.signal = 15, o.remaining = 3; }), 143},
      {"SIGTERM, unwritten", with([](Outcome& o) { o.signal = 15, o.unwritten = true; }),
       DriveRunner::kUnwritten},
      {"SIGINT, stuck", with([](Outcome& o) { o.signal = 2, o.scriptStuck = true; }),
       DriveRunner::kScriptStuck},
      {"stuck, unwritten", with([](Outcome& o) { o.scriptStuck = true, o.unwritten = true; }),
       DriveRunner::kUnwritten},
      {"unwritten, lost", with([](Outcome& o) { o.unwritten = true, o.lost = 2; }),
       DriveRunner::kLost},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DriveRunner::exitStatus(c.outcome), c.status) << c.what;
  }
}

}  // namespace
