// The drive report and the run's exit status, without running the app: what
// the summary counts, what it says is lost, and which files it could not
// write.

#include "VelmoraDemo/DriveReport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "VelmoraDemo/DriveRunner.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using velmora::DriveReport;
using velmora::DriveRunner;
using velmora::UploadReceiver;

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  return text;
}

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after `label` in the summary; -1 when it is missing.
double figure(const std::string& text, const std::string& label) {
  std::smatch match;
  return std::regex_search(text, match, std::regex("  " + label + " +([0-9.]+)"))
             ? std::stod(match[1])
             : -1;
}

UploadReceiver::Received received(const std::string& uuid, platform::Dictionary record) {
  record["uuid"] = uuid;
  return {uuid, std::move(record)};
}

platform::Dictionary located(double altitudeAccuracy) {
  return {{"timestamp", "2026-12-16T07:00:00.000Z"},
          {"coords",
           {{"latitude", 52.5},
            {"longitude", 13.37},
            {"altitude", 34.5},
            {"altitude_accuracy", altitudeAccuracy}}}};
}

TEST(DriveReportTest, FieldsOfTheWrongKindAreSkippedNotThrownOn) {
  testsupport::TempDir dir;
  DriveReport report;
  std::string error;
  ASSERT_TRUE(report.open(dir.path(), error)) << error;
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
  numbered["timestamp"] = 1234;
  totals.received = std::vector<UploadReceiver::Received>{
      received("u1", numbered), received("u2", {{"coords", "north"}, {"timestamp", nullptr}})};
  DriveReport::Findings findings;
  std::string text = joined(report.finish(totals, findings));
  EXPECT_NE(text.find("    geofence events    1: ? ? "), std::string::npos) << text;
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
  for (const char* label : {"locations stored", "still in the store", "server received"}) {
    EXPECT_LT(text.find("\n  " + std::string(label) + " "), heading) << label << "\n" << text;
  }
  EXPECT_TRUE(findings.unwritten.empty());
  // The one with coordinates is in the files, without its timestamp.
  std::string track = read(dir / "received.gpx");
  EXPECT_NE(track.find("<trkpt lat=\"52.5\" lon=\"13.37\"><ele>34.5</ele></trkpt>"),
            std::string::npos)
      << track;
}

TEST(DriveReportTest, AnEventLineNestedBeyondTheBoundIsLeftOut) {
  testsupport::TempDir dir;
  DriveReport report;
  std::string error;
  ASSERT_TRUE(report.open(dir.path(), error)) << error;
  auto line = [](size_t levels) {
    return "event heartbeat {\"deep\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // The object counts one level.
  EXPECT_EQ(report.takeLine(line(platform::kMaxNesting), 1.7e9, 1), DriveReport::Line::Event);
  EXPECT_EQ(report.takeLine(line(platform::kMaxNesting + 1), 1.7e9, 1), DriveReport::Line::TooDeep);
  // As deep as a bundle printed it: the copy and the dump of it ended the app.
  EXPECT_EQ(
      report.takeLine("event x " + std::string(100000, '[') + std::string(100000, ']'), 1.7e9, 1),
      DriveReport::Line::TooDeep);
  DriveReport::Totals totals;
  totals.stillStored = 0;
  DriveReport::Findings findings;
  std::string text = joined(report.finish(totals, findings));
  EXPECT_EQ(figure(text, "heartbeats"), 1) << text;
  std::string log = read(dir / "events.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log.substr(0, 400);
}

TEST(DriveReportTest, AnAltitudeWithoutAccuracyIsLeftOutOfTheTrack) {
  testsupport::TempDir dir;
  DriveReport report;
  std::string error;
  ASSERT_TRUE(report.open(dir.path(), error)) << error;
  DriveReport::Totals totals;
  totals.stillStored = 0;
  // 0 is the boundary: an accuracy of 0 m is a valid altitude.
  totals.received = std::vector<UploadReceiver::Received>{received("invalid", located(-1)),
                                                          received("exact", located(0))};
  DriveReport::Findings findings;
  report.finish(totals, findings);
  std::string track = read(dir / "received.gpx");
  auto count = [&](const char* tag) {
    std::regex pattern(tag);
    return std::distance(std::sregex_iterator(track.begin(), track.end(), pattern),
                         std::sregex_iterator());
  };
  EXPECT_EQ(count("<trkpt "), 2) << track;
  EXPECT_EQ(count("<ele>"), 1) << track;
}

TEST(DriveReportTest, OnlyWhatTheEngineMeantToStoreIsHeldAgainstTheServer) {
  testsupport::TempDir dir;
  DriveReport report;
  std::string error;
  ASSERT_TRUE(report.open(dir.path(), error)) << error;
  // Announced but never meant for the store (a watched position, say).
  for (const char* uuid : {"w1", "w2", "w3"}) {
    report.takeLine(std::string("event location {\"uuid\":\"") + uuid + "\"}", 1.7e9, 1);
  }
  report.takeInsert("at-server", true, "");
  report.takeInsert("still-stored", true, "");
  report.takeInsert("vanished", true, "");
  report.takeInsert("refused", false, "database or disk is full");
  DriveReport::Totals totals;
  totals.stillStored = 1;
  totals.stillStoredUuids = {"still-stored"};
  totals.received = std::vector<UploadReceiver::Received>{received("at-server", located(3))};
  DriveReport::Findings findings;
  std::string text = joined(report.finish(totals, findings));
  EXPECT_EQ(figure(text, "locations stored"), 3) << text;
  EXPECT_EQ(figure(text, "stored, not received"), 3) << text;
  EXPECT_EQ(findings.refused, 1);
  EXPECT_EQ(findings.refusedReason, "database or disk is full");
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
    report.takeRemoval({"delivered"}, true);
    report.takeRemoval({"purged", "purged-but-received"}, false);
    DriveReport::Totals totals;
    totals.stillStored = 0;
    totals.received = std::move(received);
    DriveReport::Findings findings;
    report.finish(totals, findings);
    return findings;
  };
  DriveReport::Findings elsewhere = findingsWith(std::nullopt);
  EXPECT_EQ(elsewhere.deleted, 2);
  EXPECT_EQ(elsewhere.lost, 0);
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
  auto with = [](auto change) {
    Outcome o;
    o.remaining = 0;
    change(o);
    return o;
  };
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
