#include <gtest/gtest.h>

#include <memory>

#include "GXLocationManager/Location/GXFixJudge.hpp"
#include "Platform/Location/Geodesy.hpp"

namespace gx {
namespace {
namespace TRAILKEEP_UNITY_ID {

using Verdict = GXFixJudge::Verdict;

constexpr double kT0 = 1.8e9;
constexpr double kLat = 52.52;
constexpr double kLon = 13.405;

GXFixJudge::FixRef fix(double northMetres, double at, double accuracy = 0, double speed = -1,
                       double course = -1) {
  auto f = std::make_shared<platform::LocationFix>();
  platform::Geodesy::destination(kLat, kLon, 0, northMetres, f->latitude, f->longitude);
  f->horizontalAccuracy = accuracy;
  f->speed = speed;
  f->course = course;
  f->timestamp = at;
  return f;
}

// Each rule at its boundary: the speed bound of the first second, the
// shortest interval, the reference's accuracy taken off, the ground speed
// after the first second, and the reference's own speed on top of it.
TEST(LocationFixJudgeTest, BoundaryRows) {
  struct Row {
    const char* rule;
    double referenceAccuracy;
    double referenceSpeed;
    double after;
    double north;
    bool believed;
  };
  for (const Row& row : {
           Row{"speed bound", 0, -1, 1, 339.9, true},
           Row{"speed bound", 0, -1, 1, 340.1, false},
           Row{"shortest interval", 0, -1, 0.5, 339.9, true},
           Row{"shortest interval", 0, -1, 0.5, 340.1, false},
           Row{"reference accuracy", 100, -1, 1, 439.9, true},
           Row{"reference accuracy", 100, -1, 1, 440.1, false},
           Row{"ground speed", 0, -1, 11, 1039.9, true},
           Row{"ground speed", 0, -1, 11, 1040.1, false},
           Row{"own speed", 0, 20, 11, 1239.9, true},
           Row{"own speed", 0, 20, 11, 1240.1, false},
           Row{"own speed capped", 0, 300, 2, 679.9, true},
           Row{"own speed capped", 0, 300, 2, 680.1, false},
       }) {
    GXFixJudge judge;
    ASSERT_EQ(judge.judge(fix(0, kT0, row.referenceAccuracy, row.referenceSpeed), kT0),
              Verdict::Believed);
    const auto next = fix(row.north, kT0 + row.after);
    EXPECT_EQ(judge.isPlausible(*next, kT0 + row.after), row.believed)
        << row.rule << " " << row.north;
    EXPECT_EQ(judge.judge(next, kT0 + row.after) == Verdict::Believed, row.believed)
        << row.rule << " " << row.north;
  }
}

// Up to three fixes at one wrong place are refused, and fixes back at the
// reference drop them; the fourth is a relocation, and one too fast for any
// vehicle is no distance travelled.
TEST(LocationFixJudgeTest, AFourthAgreeingFixIsARelocation) {
  for (const int glitches : {1, 2, 3, 4}) {
    GXFixJudge judge;
    judge.judge(fix(0, kT0), kT0);
    Verdict last = Verdict::Believed;
    for (int i = 1; i <= glitches; ++i) {
      last = judge.judge(fix(55600, kT0 + i), kT0 + i);
      EXPECT_EQ(last, i < 4 ? Verdict::Refused : Verdict::Relocated) << glitches;
    }
    const double back = kT0 + glitches + 1;
    EXPECT_EQ(judge.judge(fix(0, back), back) == Verdict::Believed, glitches < 4) << glitches;
    if (glitches == 4) {
      EXPECT_FALSE(judge.lastStepTravelled());
    }
  }
}

// A jump's speed is that of its first fix: confirming fixes that come
// slowly, as they do while standing, make no jump a drive.
TEST(LocationFixJudgeTest, AJumpIsAsFastAsItsFirstFix) {
  struct Row {
    double firstAfter;
    bool travelled;
  };
  for (const Row& row : {Row{1, false}, Row{88.2, false}, Row{88.3, true}}) {
    GXFixJudge judge;
    judge.judge(fix(0, kT0), kT0);
    Verdict last = Verdict::Believed;
    for (int i = 0; i < 4; ++i) {
      const double at = kT0 + row.firstAfter + 40 * i;
      last = judge.judge(fix(30000, at), at);
    }
    EXPECT_EQ(last, Verdict::Relocated) << row.firstAfter;
    EXPECT_EQ(judge.lastStepTravelled(), row.travelled) << row.firstAfter;
  }
}

// A coarse fix is believed but does not become the reference: the fine fix
// far off after it is judged by the fine reference before it.
TEST(LocationFixJudgeTest, ACoarseFixIsNoReference) {
  GXFixJudge judge;
  judge.judge(fix(0, kT0, 5), kT0);
  EXPECT_EQ(judge.judge(fix(0, kT0 + 1, 50000), kT0 + 1), Verdict::Believed);
  EXPECT_EQ(judge.reference()->horizontalAccuracy, 5);
  EXPECT_EQ(judge.judge(fix(30000, kT0 + 2, 5), kT0 + 2), Verdict::Refused);
}

// The same fix delivered by a second manager is judged once.
TEST(LocationFixJudgeTest, TheSameFixAgainChangesNothing) {
  GXFixJudge judge;
  judge.judge(fix(0, kT0), kT0);
  const auto glitch = fix(55600, kT0 + 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(judge.judge(glitch, kT0 + 1), Verdict::Refused);
  }
  EXPECT_EQ(judge.judge(fix(0, kT0 + 2), kT0 + 2), Verdict::Believed);
}

}  // namespace TRAILKEEP_UNITY_ID
}  // namespace
}  // namespace gx
