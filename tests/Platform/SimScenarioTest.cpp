/*
 * Exercises the simulated scenario layer end to end: GpxTrack parsing of hand-built GPX text,
 * ScenarioEvents parsing of JSON event lists, and ScenarioPlayer replays that drive the simulated
 * world's clock, network, lifecycle, motion activity and location fixes. Small helpers assemble
 * GPX documents point by point, with times counted in seconds from seven o'clock, so each test
 * controls positions, times and line numbers exactly. Delegates derived from the location delegate
 * record what each callback carried and when. The determinism tests reset the world, the main loop
 * and the virtual clock before each replay, so two runs with one seed can be compared item by
 * item.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Http/Reachability.hpp"
#include "Platform/Location/Geodesy.hpp"
#include "Platform/Motion/MotionActivityManager.hpp"
#include "Platform/Sim/GpxTrack.hpp"
#include "Platform/Sim/NoiseModel.hpp"
#include "Platform/Sim/Scenario.hpp"
#include "Platform/Sim/ScenarioEvents.hpp"
#include "Platform/Sim/ScenarioPlayer.hpp"
#include "Platform/Sim/ScenarioText.hpp"
#include "Platform/Sqlite/SqliteDatabase.hpp"
#include "tests/Platform/SimTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using platform::Error;
using platform::Geodesy;
using platform::LocationFix;
using platform::PlatformLocationManager;
using platform::sim::GpxTrack;
using platform::sim::NetworkType;
using platform::sim::Scenario;
using platform::sim::ScenarioEvent;
using platform::sim::ScenarioEvents;
using platform::sim::ScenarioPlayer;

class SimScenarioTest : public simtest::SimTest {
 protected:
  // Loads the scenario shipped with the app; a failed load is reported as a test failure carrying
  // the error message.
  static Scenario shipped() {
    Error error;
    auto scenario = Scenario::loadDefault(error);
    EXPECT_TRUE(scenario.has_value()) << error.message;
    return std::move(*scenario);
  }
};

std::string gpx(const std::string& points) {
  return "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" "
         "xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
         "<trk><trkseg>\n" +
         points + "</trkseg></trk>\n</gpx>\n";
}

std::string number(double value) {
  char text[32];
  // to_chars writes the shortest text that reads back as the same double, so coordinates pass
  // through the GPX text without change.
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::string point(double lat, double lon, const std::string& time) {
  return "<trkpt lat=\"" + number(lat) + "\" lon=\"" + number(lon) + "\"><time>" + time +
         "</time></trkpt>\n";
}

// "2026-12-16T07:mm:ssZ" and later, `seconds` after seven o'clock.
std::string timeAt(int seconds) {
  char text[32];
  // Minutes and hours carry over: 3725 seconds gives 08:02:05. The date stays fixed, so only times
  // under seventeen hours are valid.
  int hours = 7 + seconds / 3600;
  std::snprintf(text, sizeof text, "2026-12-16T%02d:%02d:%02dZ", hours, seconds / 60 % 60,
                seconds % 60);
  return text;
}

// A point `north` metres from the depot at `seconds` after the start.
std::string pointNorth(double north, int seconds) {
  double lat = 0;
  double lon = 0;
  // A negative distance means south: bearing 180 with the absolute value.
  Geodesy::destination(simtest::kDepotLat, simtest::kDepotLon, north >= 0 ? 0 : 180,
                       std::abs(north), lat, lon);
  return point(lat, lon, timeAt(seconds));
}

TEST_F(SimScenarioTest, TheShippedDriveLeavesTheDepotStopsForMinutesAndReturns) {
  Scenario scenario = shipped();
  const GpxTrack& track = scenario.track();
  double hours = (track.endTime() - track.startTime()) / 3600;
  EXPECT_GT(hours, 1.0);
  EXPECT_LT(hours, 2.0);
  EXPECT_GT(track.length(), 30000);
  const auto& first = track.points().front();
  const auto& last = track.points().back();
  // The drive is a round trip: its last point lies within 50 m of its first.
  EXPECT_LT(Geodesy::distance(first.latitude, first.longitude, last.latitude, last.longitude), 50);
  // Stops: spells of at least three minutes within 60 m, away from the depot.
  int stops = 0;
  // Sampling every 10 s, the anchor moves whenever the position drifts more than 60 m from it. The
  // spell just ended counts as a stop if it lasted at least 180 s and its anchor lay more than 1
  // km from the start. An anchor set at 1000 s and left at 1190 s counts; one left at 1170 s does
  // not.
  double stillSince = track.startTime();
  auto anchor = track.stateAt(stillSince);
  for (double t = track.startTime(); t <= track.endTime(); t += 10) {
    auto state = track.stateAt(t);
    if (Geodesy::distance(anchor.latitude, anchor.longitude, state.latitude, state.longitude) >
        60) {
      bool awayFromDepot = Geodesy::distance(first.latitude, first.longitude, anchor.latitude,
                                             anchor.longitude) > 1000;
      stops += (t - stillSince >= 180 && awayFromDepot) ? 1 : 0;
      stillSince = t;
      anchor = state;
    }
  }
  EXPECT_GE(stops, 4);
  // At least ten scripted events come with the track.
  EXPECT_GE(scenario.events().events().size(), 10u);
}

TEST_F(SimScenarioTest, TheSameSeedReplaysTheSameFixesAndTheNoiseStaysPlausible) {
  // Each replay resets the world, the loop and the virtual clock first, so its fixes depend only
  // on the seed.
  auto replay = [&](uint64_t seed) {
    platform::sim::SimWorld::resetForTesting();
    loop().startAfresh();
    platform::Clock::shared().useVirtualTime(testsupport::kVirtualEpoch);
    ScenarioPlayer player(shipped(), ScenarioPlayer::Options{seed, 1, true});
    std::vector<LocationFix> fixes;
    int within = 0;
    player.setFixObserver([&](const LocationFix& fix, double lat, double lon) {
      fixes.push_back(fix);
      // Counts fixes whose reported accuracy circle holds the true position passed with them. The
      // bounds below require the noise to be neither too tight (95% or more) nor too loose (50% or
      // less).
      within += Geodesy::distance(lat, lon, fix.latitude, fix.longitude) <= fix.horizontalAccuracy;
    });
    player.start();
    player.runToEnd();
    EXPECT_TRUE(player.finished());
    // runToEnd leaves the clock exactly at the scenario's end time.
    EXPECT_DOUBLE_EQ(now(), player.endTime());
    EXPECT_GT(within, static_cast<int>(fixes.size() * 0.5));
    EXPECT_LT(within, static_cast<int>(fixes.size() * 0.95));
    return fixes;
  };
  auto a = replay(42);
  auto b = replay(42);
  auto c = replay(43);
  ASSERT_GT(a.size(), 6000u);
  ASSERT_EQ(a.size(), b.size());
  // Seed 42 twice must match field by field, and seed 43 must change more than half of the
  // latitudes, not just a few.
  size_t different = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].latitude, b[i].latitude) << i;
    ASSERT_EQ(a[i].longitude, b[i].longitude) << i;
    ASSERT_EQ(a[i].horizontalAccuracy, b[i].horizontalAccuracy) << i;
    ASSERT_EQ(a[i].speed, b[i].speed) << i;
    ASSERT_EQ(a[i].timestamp, b[i].timestamp) << i;
    different += a[i].latitude != c[i].latitude;
  }
  EXPECT_GT(different, a.size() / 2);
}

TEST_F(SimScenarioTest, AReplayCrossesTheDepotRegionWakesTheAppAndWalksAtDeliveries) {
  simtest::RecordingDelegate delegate;
  auto manager = std::make_unique<platform::PlatformLocationManager>(&delegate);
  Scenario scenario = shipped();
  const auto& depot = scenario.track().points().front();
  platform::MotionActivityManager activity;
  std::set<std::string> kinds;
  // Each update is named by its first true flag, in the order walking, automotive, stationary, and
  // the set keeps the kinds seen.
  activity.startActivityUpdates(nullptr, [&](const platform::MotionActivity& a) {
    kinds.insert(a.walking      ? "walking"
                 : a.automotive ? "automotive"
                 : a.stationary ? "stationary"
                                : "?");
  });
  ScenarioPlayer player(std::move(scenario));
  player.start();
  // Monitoring starts five seconds in, while the device is still inside the 150 m depot circle,
  // and the first ten minutes must bring a start and then an exit.
  player.advanceBy(5);
  manager->startMonitoringForRegion(
      platform::CircularRegion(depot.latitude, depot.longitude, 150, "depot"));
  player.advanceBy(600);
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"start depot", "exit depot"}));
  // In the background with nothing running, the app was suspended; coming home
  // wakes it.
  player.advanceTo(player.endTime() - 700);
  EXPECT_EQ(world().lifecycle(), platform::sim::AppLifecycle::Suspended);
  // By 300 s before the end, the drive has re-entered the depot circle, and that entry is the last
  // event recorded.
  player.advanceTo(player.endTime() - 300);
  EXPECT_EQ(delegate.events.back(), "enter depot") << ::testing::PrintToString(delegate.events);
  EXPECT_TRUE(kinds.count("walking"));
  EXPECT_TRUE(kinds.count("automotive"));
  EXPECT_TRUE(kinds.count("stationary"));
  // The end of the scenario leaves the app Active again.
  player.runToEnd();
  EXPECT_EQ(world().lifecycle(), platform::sim::AppLifecycle::Active) << "relaunched at the end";
}

// Ten minutes at one place from 07:00, a point a minute.
std::optional<GpxTrack> tenMinutesStill(Error& error) {
  std::string points;
  // Eleven points at 0, 60, … 600 s, all at one position: a still track 600 s long.
  for (int t = 0; t <= 600; t += 60) {
    points += point(52.5, 13.4, timeAt(t));
  }
  return GpxTrack::parse(gpx(points), "tiny.gpx", error);
}

TEST_F(SimScenarioTest, EventsApplyAtTheirTimesInFileOrderForTies) {
  Error error;
  auto track = tenMinutesStill(error);
  ASSERT_TRUE(track) << error.message;
  // The events are written out of time order. The two at 120 s apply in file order, so wifi,
  // written after none, wins.
  auto events = ScenarioEvents::parse(R"([
    {"at": 120, "type": "network", "network": "none"},
    {"at": 60, "type": "network", "network": "cellular"},
    {"at": 120, "type": "network", "network": "wifi"},
    {"at": 300, "type": "powerSave", "enabled": true},
    {"at": 400, "type": "activity", "activity": "cycling", "confidence": "low"}
  ])",
                                      "tiny.json", error);
  ASSERT_TRUE(events) << error.message;
  EXPECT_EQ(events->events()[0].line, 3);
  ScenarioPlayer player(Scenario(*track, *events));
  player.start();
  player.advanceBy(59);
  // Before the first event, the world's network is WiFi.
  EXPECT_EQ(world().network(), NetworkType::WiFi);
  player.advanceBy(1);
  EXPECT_EQ(world().network(), NetworkType::Cellular);
  player.advanceBy(60);
  EXPECT_EQ(world().network(), NetworkType::WiFi);
  player.runToEnd();
  EXPECT_TRUE(world().lowPowerMode());
  ASSERT_TRUE(world().activity().has_value());
  EXPECT_TRUE(world().activity()->cycling);
  // One fix per second from 0 to 600 s inclusive gives 601.
  EXPECT_EQ(player.fixesFed(), 601u);
}

TEST_F(SimScenarioTest, TheDeviceBootsAnHourBeforeTheDriveAndARebootMovesItsBootTime) {
  Error error;
  auto track = tenMinutesStill(error);
  ASSERT_TRUE(track) << error.message;
  auto events = ScenarioEvents::parse(R"([{"at": 120, "type": "reboot"}])", "tiny.json", error);
  ASSERT_TRUE(events) << error.message;
  auto& clock = platform::Clock::shared();
  ScenarioPlayer player(Scenario(*track, *events));
  player.start();
  ASSERT_TRUE(clock.bootTime());
  // The simulated device boots 3600 s before the track begins. At 120 s the reboot event moves the
  // boot time to that moment and terminates the app.
  EXPECT_EQ(*clock.bootTime(), player.startTime() - 3600);
  player.advanceBy(119);
  EXPECT_EQ(*clock.bootTime(), player.startTime() - 3600);
  EXPECT_NE(world().lifecycle(), platform::sim::AppLifecycle::Terminated);
  player.advanceBy(1);
  EXPECT_EQ(*clock.bootTime(), player.startTime() + 120);
  EXPECT_EQ(world().lifecycle(), platform::sim::AppLifecycle::Terminated);
}

// A malformed input, the line its error must name, and a phrase its message must contain.
struct BadInput {
  std::string text;
  int line;
  std::string words;
};

TEST_F(SimScenarioTest, BadTracksGiveOneErrorNamingTheFileAndLine) {
  std::string ok = point(52.5, 13.4, "2026-12-16T07:00:00Z");
  std::string later = point(52.5, 13.4, "2026-12-16T07:00:30Z");
  std::string untimed = "<trkpt lat=\"52\" lon=\"13\"></trkpt>\n";
  std::vector<BadInput> cases = {
      {"<gpx version=\"1.1\">\n<trk>\n<trkseg>\n<trkpt lat=\"1\" lon=\"2\">\n</trk>", 5,
       "not well-formed"},
      {"<?xml version=\"1.0\"?>\n<kml/>\n", 2, "root element"},
      {gpx(ok + "<trkpt lat=\"91\" lon=\"13\"><time>2026-12-16T07:00:01Z</time></trkpt>\n"), 5,
       "latitude"},
      {gpx(ok + "<trkpt lat=\"52\" lon=\"east\"><time>2026-12-16T07:00:01Z</time></trkpt>\n"), 5,
       "longitude"},
      {gpx(ok + later + untimed), 6, "without <time> needs timed points before and after it"},
      {gpx(untimed + ok + later), 4, "without <time> needs timed points before and after it"},
      {gpx(ok + "<trkpt lat=\"52\" lon=\"13\">\n<time>yesterday</time></trkpt>\n"), 6,
       "\"yesterday\" is not an ISO 8601 time"},
      {gpx(ok + "<trkpt lat=\"52\" lon=\"13\">\n<time>2027-02-31 07:00</time></trkpt>\n"), 6,
       "is not an ISO 8601 time"},
      // Not a day of its month: never rolled into the next one. The form is
      // right; the moment does not exist.
      {gpx(ok + "<trkpt lat=\"52\" lon=\"13\">\n<time>2027-02-31T07:00:00Z</time></trkpt>\n"), 6,
       "\"2027-02-31T07:00:00Z\" is not a real moment"},
      {gpx(ok + "<trkpt lat=\"52\" lon=\"13\">\n<time>2027-02-29T07:00:00Z</time></trkpt>\n"), 6,
       "is not a real moment"},
      {gpx(ok + "<trkpt lat=\"52\" lon=\"13\">\n<time>2026-04-31T07:00:00Z</time></trkpt>\n"), 6,
       "is not a real moment"},
      {gpx(ok + "<trkpt lat=\"52\" lon=\"13\">\n<time>2026-04-30T24:00:00Z</time></trkpt>\n"), 6,
       "is not a real moment"},
      {gpx(ok + "<trkpt lat=\"52\" lon=\"13\">\n<time>2026-13-01T07:00:00+01:00</time></trkpt>\n"),
       6, "is not a real moment"},
      {gpx(ok + point(52.5, 13.4, "2026-12-16T06:59:59Z")), 5, "older"},
      {gpx(ok), 2, "at least two"},
      {gpx(ok + untimed + untimed), 2, "at least two"},
      {gpx(untimed + untimed), 2, "at least two"},
      // Only tracks are driven; other kinds of GPX are said not to be read.
      {"<gpx version=\"1.1\">\n<rte><rtept lat=\"52\" lon=\"13\"><time>" + timeAt(0) +
           "</time></rtept><rtept lat=\"52\" lon=\"13\"><time>" + timeAt(9) +
           "</time></rtept></rte>\n<wpt lat=\"52\" lon=\"13\"/></gpx>",
       1, "at least two <trkpt> with times; routes (<rte>) and waypoints (<wpt>) are not read"},
      {"<gpx version=\"1.1\">\n<wpt lat=\"52\" lon=\"13\"/></gpx>", 1,
       "waypoints (<wpt>) are not read"},
      {"<gpx version=\"1.2\"><trk/></gpx>", 1, "GPX version \"1.2\" is neither 1.0 nor 1.1"},
      {"<gpx>\n<trk><trkseg>\n" + ok + point(52.5, 13.4, "2026-12-16T07:10:00Z") +
           "</trkseg><trkseg>\n" + point(52.5, 13.4, "2026-12-16T07:05:00Z") +
           point(52.5, 13.4, "2026-12-16T07:20:00Z") + "</trkseg></trk>\n</gpx>",
       6, "older"},
      {"<gpx>\n<trk><trkseg>\n" + ok + point(52.5, 13.4, "2026-12-16T07:10:00Z") +
           "</trkseg></trk>\n<trk><trkseg>\n" + point(52.5, 13.4, "2026-12-16T07:05:00Z") +
           point(52.5, 13.4, "2026-12-16T07:20:00Z") + "</trkseg></trk>\n</gpx>",
       7, "the <trk> begins before the track before it ends"},
  };
  // Every case must fail with a message that starts with "round.gpx:<line>: " and contains the
  // phrase, and the same line must be in userInfo.
  for (const auto& c : cases) {
    Error error;
    EXPECT_FALSE(GpxTrack::parse(c.text, "round.gpx", error).has_value()) << c.text;
    EXPECT_EQ(error.message.rfind("round.gpx:" + std::to_string(c.line) + ": ", 0), 0u)
        << error.message;
    EXPECT_NE(error.message.find(c.words), std::string::npos) << error.message;
    EXPECT_EQ(error.userInfo["line"], c.line);
  }
}

TEST_F(SimScenarioTest, TracksMayLackTimesComeInAnyOrderAndHaveSegmentsWithOutagesBetween) {
  // Places a point some metres north of 52.5, 13.4. An empty time writes a self-closing trkpt with
  // no time.
  auto north = [](double metres, const std::string& time) {
    double lat = 0;
    double lon = 0;
    Geodesy::destination(52.5, 13.4, 0, metres, lat, lon);
    return time.empty() ? "<trkpt lat=\"" + number(lat) + "\" lon=\"" + number(lon) + "\"/>\n"
                        : point(lat, lon, time);
  };
  // The track written first holds the points at 5000 m from 07:20, so it comes last. In the second
  // track, untimed points at 100 m and 300 m lie between timed ones at 0 m and 400 m, 40 s apart.
  // Its second segment holds four points at 1000 m over 30 s, the middle two untimed.
  std::string text = "<gpx version=\"1.0\">\n<trk><trkseg>\n" +
                     north(5000, "2026-12-16T07:20:00Z") + north(5000, "2026-12-16T07:25:00Z") +
                     "</trkseg></trk>\n<trk><trkseg>\n" + north(0, "2026-12-16T07:00:00Z") +
                     north(100, "") + north(300, "") + north(400, "2026-12-16T07:00:40Z") +
                     "</trkseg><trkseg>\n" + north(1000, "2026-12-16T07:05:00Z") + north(1000, "") +
                     north(1000, "") + north(1000, "2026-12-16T07:05:30Z") +
                     north(2000, "2026-12-16T07:10:00Z") + "</trkseg></trk>\n</gpx>\n";
  Error error;
  auto track = GpxTrack::parse(text, "mixed.gpx", error);
  ASSERT_TRUE(track) << error.message;
  double seven = *platform::sim::ScenarioText::isoTime("2026-12-16T07:00:00Z");
  // Over 400 m in 40 s, the 100 m and 300 m points get 10 s and 30 s. The standing points split 30
  // s evenly: 300, 310, 320, 330.
  std::vector<double> times;
  for (const auto& p : track->points()) {
    times.push_back(p.time - seven);
  }
  // Untimed points at the times their distance gives them, or evenly while
  // standing; the track written first comes last.
  EXPECT_EQ(times, (std::vector<double>{0, 10, 30, 40, 300, 310, 320, 330, 600, 1200, 1500}));
  // Between segments, and where two points of a segment are more than a
  // minute apart (330 to 600, 1200 to 1500): no fixes came there.
  std::vector<std::pair<double, double>> outages;
  for (const auto& outage : track->outages()) {
    outages.emplace_back(outage.start - seven, outage.end - seven);
  }
  EXPECT_EQ(outages, (std::vector<std::pair<double, double>>{
                         {40, 300}, {330, 600}, {600, 1200}, {1200, 1500}}));
  // Only the recorder's gaps are gaps; the time between segments is not.
  std::vector<bool> gaps;
  for (const auto& outage : track->outages()) {
    gaps.push_back(outage.gap);
  }
  EXPECT_EQ(gaps, (std::vector<bool>{false, true, false, true}));
  // Measured along each segment (400 m, 1,000 m and none), not across from
  // one segment or track to the next.
  EXPECT_NEAR(track->length(), 1400, 0.01);
  // Across the breaks: 400 m to 1000 m is 600, and 2000 m to 5000 m is 3000.
  EXPECT_NEAR(track->lengthBetweenSegments(), 600 + 3000, 0.01);
  // Outage edges: 40 and 300 still have reception, while 41 s lies inside the first outage. 320
  // falls between standing points less than a minute apart, and 450 falls inside the 330 to 600
  // gap.
  EXPECT_FALSE(track->receptionLostAt(seven + 40));
  EXPECT_TRUE(track->receptionLostAt(seven + 41));
  EXPECT_FALSE(track->receptionLostAt(seven + 300));
  EXPECT_FALSE(track->receptionLostAt(seven + 320));
  EXPECT_TRUE(track->receptionLostAt(seven + 450));
}

// Records when each callback came, in seconds since the test began.
class TimedDelegate : public simtest::RecordingDelegate {
 public:
  // start is a clock reading; times holds seconds since it.
  explicit TimedDelegate(double start) : start_(start) {}
  void didUpdateLocations(platform::PlatformLocationManager& manager,
                          const std::vector<LocationFix>& fixes) override {
    // The base class records the callback first. Then times and sizes each get one entry per
    // callback, and the tests below read them at the same index as events.
    RecordingDelegate::didUpdateLocations(manager, fixes);
    times.push_back(platform::Clock::shared().now() - start_);
    sizes.push_back(fixes.size());
  }
  void didFailWithError(platform::PlatformLocationManager& manager, const Error& e) override {
    RecordingDelegate::didFailWithError(manager, e);
    times.push_back(platform::Clock::shared().now() - start_);
    sizes.push_back(0);
  }
  std::vector<double> times;
  // Fixes per callback, 0 for an error.
  std::vector<size_t> sizes;

 private:
  double start_;
};

TEST_F(SimScenarioTest, TheTimeBetweenSegmentsIsAnOutageEndingInTheLocationUnknownError) {
  std::string points;
  // One point every 10 s at 10 m/s. After the 120 s point the segment closes and t jumps to 170,
  // so the loop's step resumes at 180 s and 1800 m: 60 s with no points between the segments.
  for (int t = 0; t <= 300; t += 10) {
    points += pointNorth(t * 10.0, t);
    if (t == 120) {
      points += "</trkseg><trkseg>\n";
      t = 170;
    }
  }
  Error error;
  auto track = GpxTrack::parse(gpx(points), "tunnel.gpx", error);
  ASSERT_TRUE(track) << error.message;
  ScenarioPlayer player(Scenario(*track, *ScenarioEvents::parse("[]", "none.json", error)));
  // Two delegates on separate managers: one takes continuous updates, the other asks for one
  // location from inside the tunnel at 150 s.
  TimedDelegate updating(now());
  TimedDelegate asking(now());
  PlatformLocationManager a(&updating);
  PlatformLocationManager b(&asking);
  a.startUpdatingLocation();
  player.start();
  player.advanceBy(150);
  auto inTunnel = world().truePosition();
  b.requestLocation();
  player.advanceBy(20);
  EXPECT_NE(world().truePosition(), inTunnel) << "the device moves on through the tunnel";
  player.runToEnd();
  std::vector<double> fixTimes;
  for (size_t i = 0; i < updating.events.size(); ++i) {
    if (updating.events[i] == "fix") {
      fixTimes.push_back(updating.times[i]);
    } else {
      EXPECT_EQ(updating.events[i], "error 0");
      // The one error on the continuous stream comes kLocationUnknownTimeout after reception ended
      // at 120 s, within a second either way.
      EXPECT_GT(updating.times[i], 120 + platform::kLocationUnknownTimeout - 1);
      EXPECT_LE(updating.times[i], 120 + platform::kLocationUnknownTimeout + 1);
    }
  }
  EXPECT_EQ(updating.count("error 0"), 1u);
  // 301 one-second fixes from 0 to 300 s, minus the 59 from 121 to 179 s in the tunnel.
  EXPECT_EQ(fixTimes.size(), 301u - 59u) << "none between the segments";
  EXPECT_EQ(
      std::count_if(fixTimes.begin(), fixTimes.end(), [](double t) { return t > 120 && t < 180; }),
      0);
  // The one-shot asked in the tunnel fails after the timeout, and is over.
  EXPECT_EQ(asking.events, std::vector<std::string>{"error 0"});
  EXPECT_EQ(asking.times, std::vector<double>{150 + platform::kLocationUnknownTimeout});
  EXPECT_EQ(updating.errors.front().domain, platform::kLocationErrorDomain);
  EXPECT_EQ(player.fixesFed(), 301u - 59u);
}

TEST_F(SimScenarioTest, EventsLoseReceptionServeAStaleFixBatchFixesAndSendAnInvalidOne) {
  std::string points;
  for (int t = 0; t <= 400; t += 10) {
    // 5 m/s north, a point every 10 s for 400 s.
    points += pointNorth(t * 5.0, t);
  }
  Error error;
  auto track = GpxTrack::parse(gpx(points), "round.gpx", error);
  ASSERT_TRUE(track) << error.message;
  auto events = ScenarioEvents::parse(R"([
    {"at": 15, "type": "staleFix", "age": 600},
    {"at": 100, "type": "outage", "duration": 60},
    {"at": 200, "type": "fixBatch", "count": 5},
    {"at": 300, "type": "invalidFix"}
  ])",
                                      "round.json", error);
  ASSERT_TRUE(events) << error.message;
  ScenarioPlayer player(Scenario(*track, *events));
  double start = now();
  TimedDelegate delegate(start);
  PlatformLocationManager manager(&delegate);
  player.start();
  player.advanceBy(20);
  // Updates start at 20 s, after the staleFix event at 15 s has set the cached fix.
  manager.startUpdatingLocation();
  player.runToEnd();

  // Updates begin with the cached fix, ten minutes old, before any fresh one.
  ASSERT_GE(delegate.fixes.size(), 2u);
  EXPECT_EQ(delegate.times[0], 20);
  // The first delivery, at 20 s, is that cached fix stamped 15 s after start minus its 600 s age.
  // The first fresh fix follows at 21 s.
  EXPECT_EQ(delegate.fixes[0].timestamp, start + 15 - 600);
  EXPECT_EQ(delegate.fixes[1].timestamp, start + 21);
  // Sixty seconds without reception, the location-unknown error ten into them.
  std::vector<double> stamps;
  for (const auto& fix : delegate.fixes) {
    stamps.push_back(fix.timestamp - start);
  }
  // The outage covers 100 to 160 s: the fixes stamped 99 and 160 arrive once each, and none arrive
  // in between.
  EXPECT_EQ(
      std::count_if(stamps.begin(), stamps.end(), [](double t) { return t >= 100 && t < 160; }), 0);
  EXPECT_EQ(std::count(stamps.begin(), stamps.end(), 99), 1);
  EXPECT_EQ(std::count(stamps.begin(), stamps.end(), 160), 1);
  auto failed = std::find(delegate.events.begin(), delegate.events.end(), "error 0");
  ASSERT_NE(failed, delegate.events.end());
  EXPECT_EQ(delegate.times[static_cast<size_t>(failed - delegate.events.begin())],
            100 + platform::kLocationUnknownTimeout);
  EXPECT_EQ(delegate.count("error 0"), 1u);
  // Five fixes in one callback, after the fifth of them.
  auto batch = std::find(delegate.sizes.begin(), delegate.sizes.end(), 5u);
  ASSERT_NE(batch, delegate.sizes.end());
  EXPECT_EQ(
      std::count_if(delegate.sizes.begin(), delegate.sizes.end(), [](size_t n) { return n > 1; }),
      1);
  EXPECT_EQ(delegate.times[static_cast<size_t>(batch - delegate.sizes.begin())], 204);
  for (int t = 200; t <= 204; ++t) {
    EXPECT_EQ(std::count(stamps.begin(), stamps.end(), t), 1) << t;
  }
  // One fix with a negative accuracy, the one due at 300.
  std::vector<double> invalid;
  for (const auto& fix : delegate.fixes) {
    // A negative horizontal accuracy marks the invalid fix.
    if (fix.horizontalAccuracy < 0) {
      invalid.push_back(fix.timestamp - start);
    }
  }
  EXPECT_EQ(invalid, std::vector<double>{300});
}

TEST_F(SimScenarioTest, TheShippedDriveHoldsEveryKindOfFixTheEngineMustTake) {
  Scenario scenario = shipped();
  const GpxTrack& track = scenario.track();
  // The shipped track has exactly one outage, 90 s long, and its start sets the tunnel window
  // checked below.
  ASSERT_EQ(track.outages().size(), 1u) << "the tunnel";
  double tunnel = track.outages()[0].start - track.startTime();
  EXPECT_EQ(track.outages()[0].end - track.outages()[0].start, 90);
  ScenarioPlayer player(std::move(scenario));
  double start = now();
  TimedDelegate delegate(start);
  PlatformLocationManager manager(&delegate);
  // Background updates are allowed, so fixes keep coming while the app is not in front.
  manager.setAllowsBackgroundLocationUpdates(true);
  player.start();
  player.advanceBy(5);
  manager.startUpdatingLocation();
  player.advanceTo(start + 6400);  // before the app is ended

  ASSERT_GT(delegate.fixes.size(), 3000u);
  EXPECT_LT(delegate.fixes[0].timestamp, start - 3600) << "a cached fix from the night before";
  // Exactly one callback carries ten fixes at once.
  EXPECT_EQ(std::count(delegate.sizes.begin(), delegate.sizes.end(), 10u), 1);
  std::vector<double> invalid;
  for (const auto& fix : delegate.fixes) {
    double t = fix.timestamp - start;
    EXPECT_FALSE(t > tunnel && t < tunnel + 90) << "a fix in the tunnel at " << t;
    EXPECT_FALSE(t >= 3802 && t < 3922) << "a fix in the loading bay at " << t;
    if (fix.horizontalAccuracy < 0) {
      invalid.push_back(t);
    }
  }
  EXPECT_EQ(invalid, std::vector<double>{2416});
  EXPECT_EQ(delegate.count("error 0"), 2u) << "in the tunnel and the loading bay";
}

TEST_F(SimScenarioTest, BadEventListsGiveOneErrorNamingTheFileAndLine) {
  std::vector<BadInput> cases = {
      {"[\n {\"at\": 1, \"type\": \"background\"},\n {\"at\": 2 \"type\": \"foreground\"}\n]", 3,
       "not valid JSON"},
      {"{\"at\": 1}", 1, "array"},
      {"[\n {\"type\": \"wakeUp\",\n  \"at\": 1e666}\n]", 3, "number overflow parsing '1e666'"},
      {"[\n {\"at\": 1, \"type\": \"background\"},\n\n {\"at\": 5, \"type\": \"warp\"}\n]", 4,
       "\"type\" must be one of"},
      {"[\n {\"at\": 1,\n  \"type\": \"network\",\n  \"network\": \"5g\"}\n]", 4, "\"network\""},
      {"[\n {\"at\": 1, \"type\": \"battery\"}\n]", 2, "needs \"level\""},
      {"[\n {\"at\": 1, \"type\": \"battery\",\n  \"level\": 1.5}\n]", 3, "from 0 to 1"},
      {"[\n {\"at\": -3, \"type\": \"wakeUp\"}\n]", 2, "\"at\""},
      {"[\n {\"type\": \"wakeUp\"}\n]", 2, "\"at\""},
      {"[\n {\"at\": 1, \"type\": \"suspend\",\n  \"netwrk\": \"none\"}\n]", 3, "does not belong"},
      {"[\n {\"at\": 1, \"type\": \"powerSave\", \"enabled\": \"yes\"}\n]", 2, "true or false"},
      {"[\n 7\n]", 2, "object"},
      {"[\n {\"at\": 1, \"type\": \"authorization\", \"status\": \"always\",\n  \"accuracy\": "
       "\"fuzzy\"}\n]",
       3, "\"accuracy\""},
      {"[\n {\"at\": 1, \"type\": \"outage\"}\n]", 2, "needs \"duration\""},
      {"[\n {\"at\": 1, \"type\": \"outage\",\n  \"duration\": 0}\n]", 3, "more than 0"},
      {"[\n {\"at\": 1, \"type\": \"staleFix\",\n  \"age\": \"old\"}\n]", 3, "more than 0"},
      {"[\n {\"at\": 1, \"type\": \"fixBatch\",\n  \"count\": 2.5}\n]", 3, "whole number from 2"},
      {"[\n {\"at\": 1, \"type\": \"fixBatch\",\n  \"count\": 1}\n]", 3, "whole number from 2"},
      {"[\n {\"at\": 1, \"type\": \"invalidFix\",\n  \"count\": 1}\n]", 3, "does not belong"},
  };
  // Each list must fail with a message that starts with "round.json:<line>: " and contains the
  // phrase.
  for (const auto& c : cases) {
    Error error;
    EXPECT_FALSE(ScenarioEvents::parse(c.text, "round.json", error).has_value()) << c.text;
    EXPECT_EQ(error.message.rfind("round.json:" + std::to_string(c.line) + ": ", 0), 0u)
        << error.message;
    EXPECT_NE(error.message.find(c.words), std::string::npos) << error.message;
  }
}

TEST_F(SimScenarioTest, AScenarioWithOneBadFileDoesNotLoadAndNothingRuns) {
  testsupport::TempDir dir;
  std::string gpxPath = dir.str() + "/round.gpx";
  std::string jsonPath = dir.str() + "/round.json";
  {
    // The inner scope closes both streams, so the files are complete before load reads them.
    std::ofstream(gpxPath) << gpx(point(52.5, 13.4, "2026-12-16T07:00:00Z") +
                                  point(52.5, 13.41, "2026-12-16T07:05:00Z"));
    std::ofstream(jsonPath) << "[\n {\"at\": 1, \"type\": \"background\"},\n {\"at\": \"soon\"}\n]";
  }
  Error error;
  // The GPX is valid but the event file is not, so the whole scenario fails and the error names
  // the JSON file and its line.
  EXPECT_FALSE(Scenario::load(gpxPath, jsonPath, error).has_value());
  EXPECT_EQ(error.message.rfind(jsonPath + ":3: ", 0), 0u) << error.message;
  EXPECT_FALSE(Scenario::load(dir.str() + "/missing.gpx", jsonPath, error).has_value());
  EXPECT_NE(error.message.find("missing.gpx"), std::string::npos);
  // A failed load changes nothing in the world: the app stays Active and no fix has been fed.
  EXPECT_EQ(world().lifecycle(), platform::sim::AppLifecycle::Active);
  EXPECT_FALSE(world().lastFix().has_value());
}

// A delivery app in miniature: every fix it hears is stored, and a regained
// connection marks what was stored as uploaded, as the engine's sync does.
class StoringDelegate : public platform::LocationManagerDelegate {
 public:
  // The delegate holds a reference to db, so db must outlive it. start anchors the "+seconds"
  // stamps.
  StoringDelegate(platform::SqliteDatabase& db, double start) : db_(db), start_(start) {}

  void didUpdateLocations(platform::PlatformLocationManager&,
                          const std::vector<LocationFix>& fixes) override {
    // One text line and one table row per fix, in delivery order.
    std::lock_guard lock(mutex_);
    for (const auto& fix : fixes) {
      lines.push_back(stamp() + " fix " + number(fix.latitude) + " " + number(fix.longitude) + " " +
                      number(fix.horizontalAccuracy));
      db_.executeUpdate("INSERT INTO fixes (t, lat, lon, accuracy) VALUES (?, ?, ?, ?)",
                        {fix.timestamp, fix.latitude, fix.longitude, fix.horizontalAccuracy});
    }
  }
  void network(platform::Reachability& reachability, bool up) {
    std::lock_guard lock(mutex_);
    lines.push_back(stamp() + (up ? " up " : " down ") + reachability.statusText() +
                    (platform::MainLoop::shared().isMainThread() ? "" : " off main"));
    // A regained connection stamps every row not yet uploaded with the current time. A lost one is
    // only logged.
    if (up) {
      db_.executeUpdate("UPDATE fixes SET uploaded = ? WHERE uploaded IS NULL",
                        {platform::Clock::shared().now()});
    }
  }

  std::vector<std::string> lines;

 private:
  // number() gives exact shortest text, so identical replays give identical lines.
  std::string stamp() const { return "+" + number(platform::Clock::shared().now() - start_); }

  // Only for the sake of a world that calls from another thread.
  std::mutex mutex_;
  platform::SqliteDatabase& db_;
  double start_;
};

TEST_F(SimScenarioTest, TheSameSeedGivesTheSameDelegateOutputAndDatabaseWithNetworkChanges) {
  std::string points;
  // The track stands still for 60 s, heads north at 10 m/s to 4000 m at 460 s, waits there until
  // 560 s, then comes back south at 10 m/s, ending 600 m north at 900 s.
  for (int t = 0; t <= 60; t += 10) {
    points += pointNorth(0, t);
  }
  for (int t = 70; t <= 460; t += 10) {
    points += pointNorth((t - 60) * 10.0, t);
  }
  for (int t = 470; t <= 900; t += 10) {
    points += pointNorth(4000 - std::max(0, t - 560) * 10.0, t);
  }
  Error error;
  auto track = GpxTrack::parse(gpx(points), "round.gpx", error);
  ASSERT_TRUE(track) << error.message;
  // The app is suspended from 250 to 500 s, across the changes at 300 and 420 s.
  auto events = ScenarioEvents::parse(R"([
    {"at": 30, "type": "background"},
    {"at": 100, "type": "network", "network": "none"},
    {"at": 160, "type": "network", "network": "cellular"},
    {"at": 250, "type": "suspend"},
    {"at": 300, "type": "network", "network": "none"},
    {"at": 420, "type": "network", "network": "wifi"},
    {"at": 500, "type": "foreground"},
    {"at": 600, "type": "network", "network": "none"},
    {"at": 650, "type": "network", "network": "wifi"}
  ])",
                                      "round.json", error);
  ASSERT_TRUE(events) << error.message;
  Scenario scenario(*track, *events);

  // Each replay starts from a reset world, loop and clock and a new database in a fresh temporary
  // directory, so the two runs can be compared line for line and row for row.
  auto replay = [&] {
    platform::sim::SimWorld::resetForTesting();
    loop().startAfresh();
    platform::Clock::shared().useVirtualTime(testsupport::kVirtualEpoch);
    world().setAuthorization(platform::LocationAuthorizationStatus::AuthorizedAlways);
    testsupport::TempDir dir;
    platform::SqliteDatabase db((dir / "fixes.sqlite").string());
    EXPECT_TRUE(db.open());
    // Turning synchronous off spares SQLite its disk syncs; the stored rows are the same.
    EXPECT_TRUE(db.executeStatements("PRAGMA synchronous = OFF"));
    EXPECT_TRUE(db.executeUpdate(
        "CREATE TABLE fixes (t REAL, lat REAL, lon REAL, accuracy REAL, uploaded REAL)"));
    StoringDelegate app(db, now());
    platform::PlatformLocationManager manager(&app);
    manager.setAllowsBackgroundLocationUpdates(true);
    manager.startUpdatingLocation();
    platform::Reachability reachability;
    reachability.setReachableHandler([&](platform::Reachability& r) { app.network(r, true); });
    reachability.setUnreachableHandler([&](platform::Reachability& r) { app.network(r, false); });
    reachability.startNotifier();
    ScenarioPlayer player(scenario, ScenarioPlayer::Options{7, 1, true});
    player.start();
    player.runToEnd();
    // The notifier is stopped before app and db go out of scope at the end of the lambda.
    reachability.stopNotifier();
    std::string contents;
    // Each row is dumped in insertion order, so the two runs' tables are compared as text.
    for (const auto& row : db.executeQuery("SELECT * FROM fixes ORDER BY rowid")) {
      contents += row.dump() + "\n";
    }
    return std::make_pair(app.lines, contents);
  };
  auto first = replay();
  auto second = replay();
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(first.second, second.second);
  std::vector<std::string> heard;
  for (const auto& line : first.first) {
    // Keeps only the network lines, dropping each fix line.
    if (line.find(" fix ") == std::string::npos) {
      heard.push_back(line);
    }
  }
  // At the time of each change; the two changes made while suspended are heard
  // as the one network the app wakes up to.
  EXPECT_EQ(heard,
            (std::vector<std::string>{"+100 down No Connection", "+160 up Cellular", "+500 up WiFi",
                                      "+600 down No Connection", "+650 up WiFi"}));
  EXPECT_GT(first.first.size(), 500u);
}

// A recorded outing: seconds at each speed (m/s), on foot and then by car,
// written at one point a second with a few decimetres of jitter as a GPS
// logger records it.
std::string recordedOuting(const std::vector<std::pair<int, double>>& legs) {
  // The outing starts at the depot, with the first point written at 0 s.
  std::string points;
  std::mt19937_64 random(5);
  // A uniform draw from -0.7 to 0.7 m in millimetre steps: random() % 1401 gives 0 to 1400, minus
  // 700, divided by 1000.
  auto jitter = [&] { return (static_cast<double>(random() % 1401) - 700) / 1000; };
  double lat = simtest::kDepotLat;
  double lon = simtest::kDepotLon;
  int t = 0;
  auto write = [&] {
    double jLat = 0;
    double jLon = 0;
    // Jitter is applied north and then east to a copy. The true position itself moves without
    // noise.
    Geodesy::destination(lat, lon, 0, jitter(), jLat, jLon);
    Geodesy::destination(jLat, jLon, 90, jitter(), jLat, jLon);
    points += point(jLat, jLon, timeAt(t));
  };
  write();
  double bearing = 0;
  for (const auto& [seconds, speed] : legs) {
    for (int i = 0; i < seconds; ++i) {
      // Each second moves speed metres along the bearing, so a {150, 1.4} leg covers 210 m.
      Geodesy::destination(lat, lon, bearing, speed, lat, lon);
      ++t;
      write();
    }
    // Legs longer than five seconds turn the path 70 degrees. The one-second ramp legs keep their
    // heading.
    if (seconds > 5) {
      bearing = std::fmod(bearing + 70, 360);
    }
  }
  return gpx(points);
}

TEST_F(SimScenarioTest, AWalkRunDriveOutingChangesActivityOnlyWithItsModes) {
  std::vector<std::pair<int, double>> legs = {{60, 0}, {150, 1.4}, {240, 2.8}, {60, 1.3}, {45, 0}};
  // The drive, as speeds to reach and hold for so many seconds: away from the
  // kerb, a corner, a red light, a crawl in traffic, parking.
  double speed = 0;
  for (auto [target, hold] : std::vector<std::pair<double, int>>{
           {14, 120}, {5, 3}, {14, 100}, {0, 30}, {14, 90}, {3, 20}, {14, 90}, {0, 60}}) {
    // Speed rises by 1.5 m/s or falls by 2 m/s per one-second leg, clamped at the target so the
    // loop ends exactly. From 0 to 14 the legs run 0, 1.5, … 13.5, ten of them, before the 120 s
    // hold at 14.
    while (speed != target) {
      legs.emplace_back(1, speed);
      speed = speed < target ? std::min(target, speed + 1.5) : std::max(target, speed - 2);
    }
    legs.emplace_back(hold, speed);
  }
  Error error;
  auto track = GpxTrack::parse(recordedOuting(legs), "outing.gpx", error);
  ASSERT_TRUE(track) << error.message;
  auto events = ScenarioEvents::parse("[]", "outing.json", error);
  ASSERT_TRUE(events) << error.message;

  platform::MotionActivityManager manager;
  std::vector<std::string> kinds;
  manager.startActivityUpdates(nullptr, [&](const platform::MotionActivity& a) {
    kinds.push_back(a.stationary   ? "still"
                    : a.walking    ? "walk"
                    : a.running    ? "run"
                    : a.cycling    ? "cycle"
                    : a.automotive ? "car"
                                   : "?");
  });
  ScenarioPlayer player(Scenario(*track, *events));
  player.start();
  player.runToEnd();
  // Eight real changes of mode, the red light among them; beyond them at most
  // a change of confidence or two.
  std::vector<std::string> modes = kinds;
  // unique merges adjacent repeats, so updates that differ only in confidence count as one mode.
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  EXPECT_EQ(modes, (std::vector<std::string>{"still", "walk", "run", "walk", "still", "car",
                                             "still", "car", "still"}));
  EXPECT_LE(kinds.size(), modes.size() + 2) << ::testing::PrintToString(kinds);
}

TEST_F(SimScenarioTest, AGapOfMoreThanAMinuteIsAnOutageAndATrackWithoutHeightsHasNone) {
  // 60 s between two points is driven through; 61 s is a recorder's gap.
  std::string points =
      pointNorth(0, 0) + pointNorth(600, 60) + pointNorth(1210, 121) + pointNorth(1300, 130);
  Error error;
  auto track = GpxTrack::parse(gpx(points), "gaps.gpx", error);
  ASSERT_TRUE(track) << error.message;
  ASSERT_EQ(track->outages().size(), 1u);
  // The gap from 60 to 121 s is the only one over a minute.
  EXPECT_EQ(track->outages()[0].end - track->outages()[0].start, 61);
  // 30 s lies in the first 60 s interval, which is driven through; 90 s lies in the gap.
  EXPECT_FALSE(track->receptionLostAt(track->startTime() + 30));
  EXPECT_TRUE(track->receptionLostAt(track->startTime() + 90));

  // No <ele> anywhere: no height is made up, and the fixes say so.
  ASSERT_FALSE(track->stateAt(track->startTime() + 30).elevation.has_value());
  platform::sim::NoiseModel noise(7);
  for (double t = 0; t < 60; t += 1) {
    // With no height anywhere in the track, every fix reports a vertical accuracy of -1.
    LocationFix fix = noise.next(track->stateAt(track->startTime() + t), t, 1);
    EXPECT_EQ(fix.verticalAccuracy, -1) << t;
  }
  // Only the first point has <ele>, yet the state halfway to the second point still reads 40.
  auto high = GpxTrack::parse(gpx("<trkpt lat=\"52.5\" lon=\"13.4\"><ele>40</ele><time>" +
                                  timeAt(0) + "</time></trkpt>\n" + point(52.5, 13.4, timeAt(10))),
                              "high.gpx", error);
  ASSERT_TRUE(high) << error.message;
  EXPECT_EQ(high->stateAt(high->startTime() + 5).elevation, 40);
  // Where a height exists, the fix's vertical accuracy is not negative.
  EXPECT_GE(noise.next(high->stateAt(high->startTime() + 5), 61, 1).verticalAccuracy, 0);
  // A leap day is a real one.
  EXPECT_TRUE(platform::sim::ScenarioText::isoTime("2028-02-29T07:00:00Z").has_value());
}

TEST(NoiseModelTest, HeightsDriftAsPositionsDoWithinTheReportedVerticalAccuracy) {
  // Level ground for an hour at 1 Hz: what the fixes' heights show is the
  // noise alone.
  GpxTrack::State flat{52.5, 13.4, 40.0, 1.4, 90};
  // The same state, at height 40, is fed every second, so each altitude's error is measured
  // against 40.
  platform::sim::NoiseModel noise(11);
  double squaredError = 0;
  double squaredStep = 0;
  double largestStep = 0;
  size_t within = 0;
  std::optional<double> previous;
  constexpr int kFixes = 3600;
  for (int t = 0; t < kFixes; ++t) {
    LocationFix fix = noise.next(flat, t, 1);
    ASSERT_GT(fix.verticalAccuracy, 0) << t;
    double error = fix.altitude - 40;
    squaredError += error * error;
    within += std::abs(error) <= fix.verticalAccuracy ? 1 : 0;
    if (previous) {
      double step = std::abs(fix.altitude - *previous);
      squaredStep += step * step;
      largestStep = std::max(largestStep, step / fix.verticalAccuracy);
    }
    previous = fix.altitude;
  }
  // Drawn afresh per fix, a second's step would be larger than the error
  // itself (by the square root of 2); drifting over half a minute, a
  // quarter of it.
  double stepShare = std::sqrt(squaredStep / squaredError);
  // stepShare is the root mean square of one-second height changes over that of the height errors.
  // Independent draws would give about 1.41, so the 0.1 to 0.4 bounds require slow drift.
  EXPECT_LT(stepShare, 0.4);
  EXPECT_GT(stepShare, 0.1);
  // No one-second change reaches the vertical accuracy reported with it.
  EXPECT_LT(largestStep, 1.0);
  // The reported accuracy still holds: most heights lie within it, not all.
  EXPECT_GT(within, kFixes * 0.75);
  EXPECT_LT(within, kFixes * 0.97);
}

}  // namespace

namespace {

TEST(ScenarioTextTest, AFileIsReadUpToItsLimitAndNoFurther) {
  using platform::sim::ScenarioText;
  testsupport::TempDir dir;
  struct Case {
    size_t size;
    size_t limit;  // 0: the app's own
    bool read;
  };
  // A small limit spans several reads; the app's own is met with files
  // whose bytes are holes, quick to make and to read.
  const std::vector<Case> cases = {
      {200 * 1024, 200 * 1024, true}, {200 * 1024 + 1, 200 * 1024, false}, {0, 200 * 1024, true},
      {size_t{64} << 20, 0, true},    {(size_t{64} << 20) + 1, 0, false},
  };
  // The first three cases use a 200 KiB limit: exactly at it, one byte past it, and empty. The
  // last two test the default limit at 64 MiB and one byte past.
  for (const auto& c : cases) {
    // Each size gets its own file.
    const std::string path = (dir / ("file" + std::to_string(c.size))).string();
    std::ofstream(path).close();
    // resize_file grows the empty file with zero bytes to the wanted size.
    std::filesystem::resize_file(path, c.size);
    // The preset text shows that a successful read replaces it entirely, leaving its size equal to
    // the file's.
    std::string text = "left over";
    Error error;
    // A limit of 0 in the table means calling without the limit argument.
    const bool read = c.limit == 0 ? ScenarioText::readFile(path, text, error)
                                   : ScenarioText::readFile(path, text, error, c.limit);
    EXPECT_EQ(read, c.read) << c.size;
    if (c.read) {
      EXPECT_EQ(text.size(), c.size);
    } else {
      EXPECT_NE(error.message.find("is larger than"), std::string::npos) << error.message;
    }
  }
}

}  // namespace
