#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Location/Geodesy.hpp"
#include "tests/GXLocationManager/GeofenceDriveJudge.hpp"

namespace gx {
namespace {
namespace TRAILKEEP_UNITY_ID {

using testing::GeofenceDriveJudge;
using testing::GeofenceShape;

constexpr double kLat = 10;
constexpr double kLon = 20;

// One step of a made-up drive along the parallel through a 300 m circle at
// the origin: 10 s pass, the device is `east` metres east of its centre with
// a 10 m fix, then the events are delivered.
struct Step {
  double east;
  std::vector<std::string> events;
};

struct JudgeCase {
  const char* name;
  bool initialTriggerEntry;
  std::vector<Step> steps;
  // The kinds the judge answers, in order.
  std::vector<std::string> expected;
};

class GeofenceDriveJudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(GeofenceDriveJudgeTest, AnswersWhatTheTruePathContradicts) {
  const JudgeCase& c = GetParam();
  GeofenceDriveJudge judge(c.initialTriggerEntry, 0);
  judge.added({"g", GeofenceShape::circle(kLat, kLon, 300), true, 30});
  judge.started();
  double time = 0;
  for (const Step& step : c.steps) {
    time += 10;
    double lat = kLat;
    double lon = kLon;
    platform::Geodesy::destination(kLat, kLon, step.east < 0 ? 270 : 90, std::abs(step.east), lat,
                                   lon);
    judge.sample({time, lat, lon, true, lat, lon, 10});
    for (const std::string& action : step.events) {
      if (action == "REMOVE") {
        judge.removed("g");
      } else if (action == "END") {
        judge.terminated();
      } else if (action == "START") {
        judge.started();
      } else if (action == "MOVE") {
        // 1.5 km east: the device 100 m east of the old centre is outside.
        double movedLat = kLat;
        double movedLon = kLon;
        platform::Geodesy::destination(kLat, kLon, 90, 1500, movedLat, movedLon);
        judge.replaced({"g", GeofenceShape::circle(movedLat, movedLon, 300), true, 30});
      } else if (action == "EXIT-20") {
        // Stamped 20 s before it is delivered.
        judge.event("g", "EXIT", time - 20, time, false);
      } else {
        judge.event("g", action, time, time, false);
      }
    }
  }
  std::vector<std::string> kinds;
  for (const auto& v : judge.judge()) {
    kinds.push_back(v.kind);
  }
  EXPECT_EQ(kinds, c.expected);
}

// Outside by 1 km, inside by 200 m (deeper than the 60 m margin), and on the
// boundary's margin (30 m inside: either side may be reported).
const Step kOut{1300, {}};
const Step kIn{100, {}};
const Step kEdge{270, {}};

std::vector<Step> repeat(const Step& step, int times) {
  return std::vector<Step>(times, step);
}
std::vector<Step> join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeofenceDriveJudgeTest,
    ::testing::Values(
        JudgeCase{"InAndOutReported",
                  true,
                  join({repeat(kOut, 3),
                        {{100, {"ENTER"}}},
                        repeat(kIn, 2),
                        {{100, {"DWELL"}}},
                        repeat(kIn, 4),
                        {{1300, {"EXIT"}}},
                        repeat(kOut, 10)}),
                  {}},
        JudgeCase{"AnEdgeMaySayEither",
                  true,
                  join({repeat(kOut, 3),
                        {{270, {"ENTER"}}},
                        {{270, {"EXIT"}}},
                        {{270, {"ENTER"}}},
                        {{1300, {"EXIT"}}},
                        repeat(kOut, 10)}),
                  {}},
        JudgeCase{"MissingEnterAndDwell",
                  true,
                  join({repeat(kOut, 3), repeat(kIn, 10)}),
                  {"missing ENTER"}},
        JudgeCase{"MissingExit",
                  true,
                  join({repeat(kOut, 3),
                        {{100, {"ENTER"}}},
                        repeat(kIn, 3),
                        {{100, {"DWELL"}}},
                        repeat(kOut, 8)}),
                  {"missing EXIT"}},
        JudgeCase{"ShortStaysOweNothing",
                  true,
                  join({repeat(kOut, 3), repeat(kIn, 5), repeat(kEdge, 2), repeat(kIn, 5)}),
                  {}},
        // Six fixes over 50 s inside owe the ENTER before the sixth: one
        // delivered with it is late.
        JudgeCase{"AnEnterWithTheDueFixIsLate",
                  true,
                  join({repeat(kOut, 3), repeat(kIn, 5), {{100, {"ENTER"}}}}),
                  {"missing ENTER"}},
        JudgeCase{"ADwellOwedBeforeAProcessEndStaysOwed",
                  true,
                  join({repeat(kOut, 3),
                        {{100, {"ENTER"}}},
                        {{100, {"END"}}},
                        {{100, {"START"}}},
                        repeat(kIn, 6)}),
                  {"missing DWELL"}},
        JudgeCase{"EnterWhileOutside",
                  true,
                  join({repeat(kOut, 8), {{1300, {"ENTER"}}}}),
                  {"ENTER while outside"}},
        JudgeCase{"TwoEntersAndADwellTooSoon",
                  true,
                  join({repeat(kOut, 3), {{100, {"ENTER"}}}, {{100, {"ENTER", "DWELL"}}}}),
                  {"second ENTER", "early DWELL"}},
        JudgeCase{"DwellAfterLeaving",
                  true,
                  join({repeat(kOut, 3), {{100, {"ENTER"}}}, repeat(kOut, 3), {{1300, {"DWELL"}}}}),
                  {"DWELL at a fix outside"}},
        JudgeCase{"AMovedCircleIsJudgedByItsNewShape",
                  true,
                  join({repeat(kOut, 3), {{100, {"ENTER"}}}, {{100, {"MOVE"}}}, repeat(kIn, 8)}),
                  {"missing EXIT"}},
        JudgeCase{"ADwellStampedAfterItsExit",
                  true,
                  join({repeat(kOut, 3),
                        {{100, {"ENTER"}}},
                        repeat(kIn, 3),
                        {{100, {"DWELL"}}},
                        {{1300, {"EXIT-20"}}},
                        repeat(kOut, 8)}),
                  {"DWELL after its EXIT"}},
        JudgeCase{
            "AnEventStampedBeforeTheOneItFollows",
            true,
            join({repeat(kOut, 3), {{100, {"ENTER"}}}, {{1300, {"EXIT-20"}}}, repeat(kOut, 8)}),
            {"events out of order"}},
        JudgeCase{"EventAfterRemoval",
                  true,
                  join({repeat(kOut, 3), {{100, {"ENTER", "REMOVE"}}}, {{100, {"DWELL"}}}}),
                  {"event after removal"}},
        // Initial entries off: inside since it was added, no ENTER is owed and
        // none may come; once seen outside, the next stay inside owes one.
        JudgeCase{"InitialEntryOffInsideSinceAdded",
                  false,
                  join({repeat(kIn, 10), {{100, {"ENTER"}}}}),
                  {"initial ENTER with initial entries off"}},
        JudgeCase{"InitialEntryOffOwesTheNextEntry",
                  false,
                  join({repeat(kIn, 10), repeat(kOut, 8), repeat(kIn, 8)}),
                  {"missing ENTER"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace TRAILKEEP_UNITY_ID
}  // namespace
}  // namespace gx
