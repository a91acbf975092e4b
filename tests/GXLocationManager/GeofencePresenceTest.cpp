#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GXLocationManager/Data/GeofenceDAO.hpp"
#include "tests/GXLocationManager/GeofenceManagerTestFixture.hpp"

namespace gx {
namespace {

using testing::GeofenceManagerTest;

// What the manager knows of where the device stands: kept across processes,
// proved by fixes, kept through swaps of the selection, and the geofences
// the device is inside always among those watched. Positions are metres east
// of the origin.
class GeofencePresenceTest : public GeofenceManagerTest {
 protected:
  // Nineteen circles of `radius` centred `east` metres east: more than the
  // platform watches beside one more geofence, and where they hold the
  // device deeper than a neighbour, they push it out of the selection.
  static std::vector<std::shared_ptr<GXGeofence>> crowd(double east, double radius,
                                                        bool dwell = false) {
    std::vector<std::shared_ptr<GXGeofence>> out;
    for (int k = 0; k < 19; ++k) {
      out.push_back(circle(fmt::format("c{:02}", k), east, radius, true, true, dwell));
    }
    return out;
  }
  static std::vector<std::shared_ptr<GXGeofence>> with(
      std::vector<std::shared_ptr<GXGeofence>> list, std::shared_ptr<GXGeofence> one) {
    list.push_back(std::move(one));
    return list;
  }
  // The device stands at `east` for `seconds`, the engine handing the manager
  // a fix every 10 s; each fix also answers a fix the manager asked for.
  void stay(double east, double seconds = 20) {
    for (double t = 0; t < seconds; t += 10) {
      moveTo(here(east + t / 100));
      advance(GXGeofenceManager::kEvaluationInterval);
    }
  }
  // The process ends (its user defaults written as at a clean exit, or lost
  // where not flushed when it is killed) and the next one starts the manager
  // over the same files.
  void newProcess(bool killed = false, bool start = true) {
    manager_.reset();
    relaunch(killed);
    StateChange::clear();
    GXGeofencing::resetForTesting();
    makeManager();
    if (start) {
      manager().start();
    }
  }
  // The device, truly at `truth`, obtains `fix`: the engine hands it to the
  // manager, and it also answers the fix the manager asks for.
  void strayFix(const platform::LocationFix& fix, const platform::LocationFix& truth) {
    world().feedFix(fix, truth.latitude, truth.longitude);
    loop().runUntilIdle();
    manager().setLocation(fix, true);
    loop().runUntilIdle();
    world().feedFix(fix, truth.latitude, truth.longitude);
    loop().runUntilIdle();
  }
  // "home" (300 m at the origin, a dwell of 60 s) is crossed into; its ENTER
  // and DWELL wait for their fix when the process is killed.
  void killedWithADwellAwaitingItsFix() {
    ASSERT_EQ(create({circle("home", 0, 300, true, true, true, 60000)}), "");
    manager().start();
    stay(-1000);
    feed(here(0));
    ASSERT_EQ(manager().pendingEventCount(), 2U);
    newProcess(true);
  }
  // Without initial entry, "home" (300 m at the origin) is known outside,
  // the device 1 km west.
  void homeOutsideWithoutInitialEntry() {
    config().updateWithDictionary({{"geofenceInitialTriggerEntry", false}});
    ASSERT_EQ(create({circle("home", 0, 300)}), "");
    manager().start();
    stay(-1000);
  }
  // "home" (300 m at the origin) is entered from 1 km west.
  void enterHome() {
    ASSERT_EQ(create({circle("home", 0, 300)}), "");
    manager().start();
    stay(-1000);
    stay(0);
    ASSERT_EQ(actionsOf("home"), std::vector<std::string>{"ENTER"});
  }
  // A circle `north` metres north of the point `east` metres east.
  static std::shared_ptr<GXGeofence> circleAt(const std::string& id, double east, double north,
                                              double radius) {
    const platform::LocationFix centre = fixAt(east, north, 0, 0);
    return std::make_shared<GXGeofence>(id, radius, centre.latitude, centre.longitude, true, true,
                                        false, 0);
  }
  bool watched(const std::string& identifier) {
    for (const std::string& id : registered()) {
      if (id == identifier) {
        return true;
      }
    }
    return false;
  }
};

using Actions = std::vector<std::string>;

// "big" (1,500 m) is entered, then the process ends. At 600 m east the crowd
// holds the device deeper, so big's region is dropped while the device is
// inside it.
TEST_F(GeofencePresenceTest, PresenceOutlivesARelaunch) {
  ASSERT_EQ(create(with(crowd(600, 1000), circle("big", 0, 1500))), "");
  manager().start();
  stay(-1700);
  stay(-600);
  ASSERT_EQ(actionsOf("big"), Actions{"ENTER"});

  // Registered again in a new process while inside: no second ENTER.
  makeManager();
  manager().start();
  stay(-600);
  stay(600);
  ASSERT_FALSE(watched("big"));
  stay(-600);
  ASSERT_TRUE(watched("big"));
  EXPECT_EQ(actionsOf("big"), Actions{"ENTER"});

  // Left while its region is not registered, by a new process: the EXIT
  // still comes.
  stay(600);
  makeManager();
  manager().start();
  stay(600);
  stay(2500);
  ASSERT_FALSE(watched("big"));
  EXPECT_EQ(actionsOf("big"), (Actions{"ENTER", "EXIT"}));
}

// A crossing reported by the platform waits for a fix to confirm it; the
// process ends before that fix comes. The next process has not been told of
// it and must find it again: first an exit, then an entry.
TEST_F(GeofencePresenceTest, ACrossingAwaitingItsFixWhenTheProcessEndsIsFoundAgain) {
  enterHome();

  feed(here(1000));
  ASSERT_EQ(manager().pendingEventCount(), 1U);
  newProcess();
  stay(1000, 30);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));

  feed(here(0));
  ASSERT_EQ(manager().pendingEventCount(), 1U);
  newProcess();
  stay(0);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT", "ENTER"}));
}

// A crossing waits for its fix when the process is killed. The next process
// gets one fix of 80 m accuracy, 40 m from the boundary, that proves nothing
// by itself: the crossing is still reported, and so is the one that follows.
TEST_F(GeofencePresenceTest, ACrossingAwaitingItsFixOutlivesAKill) {
  ASSERT_EQ(create({circle("home", 0, 300)}), "");
  manager().start();
  stay(-1000);
  feed(here(-150));
  ASSERT_EQ(manager().pendingEventCount(), 1U);
  newProcess(true);
  moveTo(here(-260, 0, 80));
  EXPECT_EQ(actionsOf("home"), Actions{"ENTER"});
  stay(-1500);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));

  feed(here(-150));
  stay(0);
  ASSERT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT", "ENTER"}));
  feed(here(1000));
  ASSERT_EQ(manager().pendingEventCount(), 1U);
  newProcess(true);
  moveTo(here(340, 0, 80));
  stay(0);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT", "ENTER", "EXIT", "ENTER"}));
}

// A dwell of 60 s runs for 20 s when the process is killed; the next process
// starts after `dead` seconds with the device inside or gone.
TEST_F(GeofencePresenceTest, ADwellRunningWhenTheProcessIsKilledStillComes) {
  struct Case {
    double dead;
    double east;
    Actions expected;
  };
  const std::vector<Case> cases{
      {0, 0, {"ENTER", "DWELL"}},
      {100, 0, {"ENTER", "DWELL"}},
      {100, 2000, {"ENTER", "EXIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dead << " s dead, then at " << c.east << " m");
    ASSERT_EQ(destroy({}), "");
    ASSERT_EQ(create({circle("home", 0, 300, true, true, true, 60000)}), "");
    events_.clear();
    manager().start();
    stay(-1000);
    stay(-100, 20);
    ASSERT_EQ(actionsOf("home"), Actions{"ENTER"});
    ASSERT_TRUE(manager().isLoitering());
    const double entered = events_.back()->timestamp();
    manager_.reset();
    advance(c.dead);
    newProcess(true);
    stay(c.east, 180);
    EXPECT_EQ(actionsOf("home"), c.expected);
    if (c.expected.back() == "DWELL") {
      const double dwelled = events_.back()->timestamp();
      EXPECT_GE(dwelled - entered, 60);
      EXPECT_LE(dwelled - entered, std::max(60.0, c.dead + 20) + 15);
    }
    stay(-1000);
    manager().stop();
    loop().runUntilIdle();
  }
}

// Without initial entry, "home" (500 m) is known outside; the last fix lies
// 20 m outside it at 30 m accuracy when it is stored again unchanged but for
// its extras, and the device drives in before the next evaluation.
TEST_F(GeofencePresenceTest, AReplacementKeepsAKnownPresence) {
  config().updateWithDictionary({{"geofenceInitialTriggerEntry", false}});
  ASSERT_EQ(create({circle("home", 0, 500)}), "");
  manager().start();
  stay(-2000);
  stay(-520);
  moveTo(here(-520, 0, 30));
  auto replacement = circle("home", 0, 500);
  replacement = std::make_shared<GXGeofence>("home", 500, replacement->latitude(),
                                             replacement->longitude(), true, true, false, 0,
                                             platform::Dictionary{{"version", 2}}, std::nullopt);
  ASSERT_EQ(create({replacement}), "");
  stay(0, 80);
  EXPECT_EQ(actionsOf("home"), Actions{"ENTER"});
  stay(-2000);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));

  // A new identifier, or a moved circle, is an addition: standing inside it
  // is no entry.
  ASSERT_EQ(create({circle("yard", -2100, 400), circle("home", -1800, 500)}), "");
  afterBuffer();
  stay(-2000, 80);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
  EXPECT_EQ(actionsOf("yard"), Actions{});
}

// The truth stays 10 m outside "home" (300 m), so the platform reports no
// crossing; only the evaluation can prove an entry, and only a fix whose
// whole accuracy lies inside does.
TEST_F(GeofencePresenceTest, OnlyAFixWhollyInsideProvesAnEntry) {
  struct Case {
    double distance;
    double accuracy;
    bool proves;
  };
  const std::vector<Case> cases{
      {260, 30, true}, {260, 39.5, true}, {260, 40.5, false}, {200, 100.5, false}, {50, 80, true},
  };
  std::vector<std::shared_ptr<GXGeofence>> rows;
  for (size_t k = 0; k < cases.size(); ++k) {
    rows.push_back(circle(fmt::format("r{}", k), 10000.0 * static_cast<double>(k), 300));
  }
  ASSERT_EQ(create(rows), "");
  manager().start();
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(::testing::Message()
                 << c.distance << " m from the centre at " << c.accuracy << " m");
    const double centre = 10000.0 * static_cast<double>(k);
    stay(centre - 1000);
    strayFix(here(centre - c.distance, 0, c.accuracy), here(centre - 310));
    EXPECT_EQ(actionsOf(rows[k]->identifier()), c.proves ? Actions{"ENTER"} : Actions{});
    advance(GXGeofenceManager::kEvaluationInterval);
  }
}

// The exit is confirmed by the last fix, taken inside, as no new fix can be
// had: that fix, evaluated again a second later, proves no entry.
TEST_F(GeofencePresenceTest, TheFixBeforeAnExitProvesNoEntry) {
  enterHome();
  feed(here(1000));
  ASSERT_EQ(manager().pendingEventCount(), 1U);
  world().setReception(false);
  advance(120);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
  EXPECT_FALSE(manager().willEvaluateProximity());
}

// Without initial entry: "x" is first seen far off, then the device drives
// into it while the crowd keeps it unwatched, and stays there with fixes too
// poor to prove it inside. Registered with the device inside, its exit
// proves the visit, ENTER and EXIT: that entry was crossed into, not held
// from the start.
TEST_F(GeofencePresenceTest, WithoutInitialEntryAnUnwatchedCrossingStillEnters) {
  config().updateWithDictionary({{"geofenceInitialTriggerEntry", false}});
  ASSERT_EQ(create(with(crowd(0, 200), circle("x", 2000, 300))), "");
  manager().start();
  stay(0);
  ASSERT_FALSE(watched("x"));
  const platform::LocationFix truth = here(2250);
  world().feedTruth(truth.latitude, truth.longitude);
  loop().runUntilIdle();
  for (int k = 0; k < 6; ++k) {
    moveTo(here(2250, 0, 80));
    advance(GXGeofenceManager::kEvaluationInterval);
  }
  ASSERT_TRUE(watched("x"));
  stay(5000);
  EXPECT_EQ(actionsOf("x"), (Actions{"ENTER", "EXIT"}));
}

// The presence reaches the file as it changes: a process killed right after
// the ENTER leaves it to the next, which reports no second ENTER.
TEST_F(GeofencePresenceTest, APresenceOutlivesAKill) {
  enterHome();
  newProcess(true);
  stay(0, 60);
  EXPECT_EQ(actionsOf("home"), Actions{"ENTER"});
  stay(-1000);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
}

// Without initial entry: a new process continues the presence of the last
// one, and "yard" is added around the device before this process has
// evaluated anything.
TEST_F(GeofencePresenceTest, AGeofenceAddedBeforeANewProcessLooksHoldsTheDeviceFromTheStart) {
  homeOutsideWithoutInitialEntry();
  newProcess();
  ASSERT_EQ(create({circle("yard", -1000, 300)}), "");
  afterBuffer();
  stay(-1000, 80);
  EXPECT_EQ(actionsOf("yard"), Actions{});
  stay(0);
  EXPECT_EQ(actionsOf("yard"), Actions{"EXIT"});
}

// "home" is entered; the device then drives 250 m east without a fix, and
// home is moved 500 m east, still around the device. The last fix lies
// outside the new circle, yet it is older than the move: no visit ends.
TEST_F(GeofencePresenceTest, AMoveAroundTheDeviceIsJudgedByAFixTakenSince) {
  enterHome();
  ASSERT_EQ(create({circle("home", 500, 300)}), "");
  afterBuffer();
  stay(250, 40);
  EXPECT_EQ(actionsOf("home"), Actions{"ENTER"});
  stay(2000);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
}

// "home" is moved 500 m east while the device stands at the origin: now
// 200 m outside it, and already outside when the platform registers the
// new circle, so only the manager's fixes can find the exit. The fixes that
// follow the move are evaluated at once, not an evaluation interval later:
// the device may get no fix for minutes after the next one.
TEST_F(GeofencePresenceTest, TheFixesAfterAMoveAroundTheDeviceAreJudgedAtOnce) {
  enterHome();
  moveTo(here(0));
  advance(1);
  ASSERT_EQ(create({circle("home", 500, 300)}), "");
  afterBuffer();
  EXPECT_EQ(actionsOf("home"), Actions{"ENTER"});
  advance(1);
  moveTo(here(0));
  feed(here(0));
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
}

// Without initial entry: before the manager has looked anywhere (no fix
// yet), every geofence is removed, which writes the presence, and "yard" is
// added around the device; the process is killed before the first fix. The
// next process still takes yard for holding the device from the start.
TEST_F(GeofencePresenceTest, APresenceWrittenBeforeTheFirstLookLeavesEveryEntryInitial) {
  config().updateWithDictionary({{"geofenceInitialTriggerEntry", false}});
  ASSERT_EQ(create({circle("home", 2000, 300)}), "");
  manager().start();
  ASSERT_EQ(destroy({}), "");
  ASSERT_EQ(create({circle("yard", 0, 500)}), "");
  afterBuffer();
  newProcess(true);
  stay(0, 60);
  EXPECT_EQ(actionsOf("yard"), Actions{});
  stay(-1000);
  EXPECT_EQ(actionsOf("yard"), Actions{"EXIT"});
}

// Without initial entry: "yard" (500 m) is added while the manager's last fix
// is a minute old and taken where the device no longer stands, or taken at
// the very moment of the addition; in one case the process is killed before
// the next fix. Only a fix taken since the addition tells whether the
// device stood inside from the start. The device is at `device` when yard
// is added, its next fixes at `then`; then it leaves.
TEST_F(GeofencePresenceTest, AGeofenceAddedOnAnOldFixWaitsForAFixTakenSince) {
  struct Case {
    const char* what;
    double lastFix;
    double device;
    double then;
    double age;
    bool killed;
    Actions expected;
  };
  const std::vector<Case> cases{
      {"the last fix outside, the device inside", -2000, 0, 0, 60, false, {"EXIT"}},
      {"the same, the process killed before a fix", -2000, 0, 0, 60, true, {"EXIT"}},
      {"the last fix inside, the device outside", 0, -2000, -2000, 60, false, {}},
      {"the last fix inside, taken as it is added", 0, 0, -2000, 0, false, {"EXIT"}},
  };
  config().updateWithDictionary({{"geofenceInitialTriggerEntry", false}});
  ASSERT_EQ(create({circle("anchor", -100000, 300)}), "");
  manager().start();
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const double base = 20000.0 * static_cast<double>(k);
    const std::string yard = fmt::format("yard{}", k);
    stay(base - 5000);
    moveTo(here(base + c.lastFix));
    const platform::LocationFix device = here(base + c.device);
    world().feedTruth(device.latitude, device.longitude);
    loop().runUntilIdle();
    advance(c.age);
    ASSERT_EQ(create({circle(yard, base, 500)}), "");
    afterBuffer();
    if (c.killed) {
      newProcess(true);
    }
    stay(base + c.then, 30);
    stay(base - 5000);
    EXPECT_EQ(actionsOf(yard), c.expected);
  }
}

// A process not yet started confirms a crossing of the last one with a fix
// 100 m east, inside "lot", which the crowd keeps unwatched; the device then
// drives on out of it before the engine starts the manager. The start looks
// at no fix of the time before it: lot was never entered.
TEST_F(GeofencePresenceTest, AStartLooksAtNoFixTakenWhileStopped) {
  auto list = crowd(-1300, 100);
  list.pop_back();
  list.push_back(circle("home", 0, 300));
  list.push_back(circle("lot", 250, 300));
  ASSERT_EQ(create(list), "");
  manager().start();
  stay(-1000);
  ASSERT_FALSE(watched("lot"));
  feed(here(-150));
  ASSERT_EQ(manager().pendingEventCount(), 1U);
  newProcess(true, false);
  feed(here(100));
  const platform::LocationFix away = here(2000);
  world().feedTruth(away.latitude, away.longitude);
  loop().runUntilIdle();
  advance(60);
  manager().start();
  loop().runUntilIdle();
  stay(2000, 60);
  EXPECT_EQ(actionsOf("lot"), Actions{});
}

// Registered while the last fix lies 20 m outside, within its 40 m accuracy,
// while the device is truly 10 m inside: the platform hears no crossing.
TEST_F(GeofencePresenceTest, AFixWhollyInsideProvesTheEntry) {
  ASSERT_EQ(create({circle("home", 1000, 300)}), "");
  manager().start();
  const platform::LocationFix outside = here(680, 0, 40);
  const platform::LocationFix truth = here(710);
  world().feedFix(outside, truth.latitude, truth.longitude);
  loop().runUntilIdle();
  manager().setLocation(outside, true);
  loop().runUntilIdle();
  advance(GXGeofenceManager::kEvaluationInterval);
  ASSERT_TRUE(watched("home"));
  ASSERT_TRUE(actionsOf("home").empty());

  stay(1000, 120);
  EXPECT_EQ(actionsOf("home"), Actions{"ENTER"});
  stay(0);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
}

// Without initial entry: "big" holds the device at the start (no ENTER), is
// swapped out by the crowd, left while unwatched, and entered again.
TEST_F(GeofencePresenceTest, WithoutInitialEntryALaterEntryIsStillReported) {
  config().updateWithDictionary({{"geofenceInitialTriggerEntry", false}});
  ASSERT_EQ(create(with(crowd(1000, 1000), circle("big", 0, 1500))), "");
  manager().start();
  stay(-1000);
  ASSERT_TRUE(watched("big"));
  EXPECT_TRUE(actionsOf("big").empty()) << "inside from the start";
  stay(1000);
  ASSERT_FALSE(watched("big"));
  stay(2500);
  stay(-1000, 120);
  ASSERT_TRUE(watched("big"));
  EXPECT_EQ(actionsOf("big"), (Actions{"EXIT", "ENTER"}));
}

// Parked 450 m inside a 2,000 m circle whose centre is farther than the
// centres of 19 small circles 300 m away.
TEST_F(GeofencePresenceTest, AGeofenceHoldingTheDeviceIsWatchedWhateverItsCentre) {
  ASSERT_EQ(create(with(crowd(1850, 100), circle("big", 0, 2000))), "");
  manager().start();
  stay(1550, 600);
  EXPECT_TRUE(watched("big"));
  EXPECT_EQ(actionsOf("big"), Actions{"ENTER"});
  EXPECT_LE(regions().size(), 20u);
}

TEST_F(GeofencePresenceTest, ADwellOutlivesAReplacement) {
  ASSERT_EQ(create({circle("home", 1000, 200, true, true, true, 60000)}), "");
  manager().start();
  stay(0);
  stay(1000, 20);
  ASSERT_EQ(actionsOf("home"), Actions{"ENTER"});
  ASSERT_EQ(create({circle("home", 1000, 200, true, true, true, 60000)}), "");
  afterBuffer();
  stay(1000, 180);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "DWELL"}));
}

// 100 s into the dwell the crowd holds the device deeper and swaps home out.
TEST_F(GeofencePresenceTest, ADwellOutlivesASwapOutOfTheSelection) {
  ASSERT_EQ(create(with(crowd(600, 1500), circle("home", 0, 1000, true, true, true, 300000))), "");
  manager().start();
  stay(-1500);
  stay(0, 100);
  ASSERT_EQ(actionsOf("home"), Actions{"ENTER"});
  stay(300, 660);
  ASSERT_FALSE(watched("home"));
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "DWELL"}));
}

// The app woken by a crossing before the script was ready: the geofence is
// removed before `ready`.
TEST_F(GeofencePresenceTest, AnEventQueuedBeforeReadyDiesWithItsGeofence) {
  ASSERT_EQ(create({circle("home", 1000, 200), circle("yard", 1000, 300)}), "");
  manager().start();
  stay(0);
  makeManager();
  feed(here(1000));
  feed(here(1005));
  ASSERT_EQ(manager().queuedEventCount(), 2u);
  ASSERT_EQ(destroy({"home"}), "");
  manager().start();
  manager().ready();
  loop().runUntilIdle();
  EXPECT_EQ(actions(), Actions{"ENTER yard"});
}

// Initial entry on: "yard" (120 m) is added around the standing device 2 s
// after its last fix; the next fix, 40 m inside at 40 m, neither proves it
// inside nor outside; then the device leaves and the platform reports the
// exit. That exit proves the visit the addition began.
TEST_F(GeofencePresenceTest, TheExitOfAGeofenceAddedAroundTheDeviceProvesItsVisit) {
  ASSERT_EQ(create({circle("anchor", -100000, 300)}), "");
  manager().start();
  stay(-1000);
  moveTo(here(0));
  advance(2);
  ASSERT_EQ(create({circle("yard", 0, 120)}), "");
  afterBuffer();
  moveTo(here(-80, 0, 40));
  stay(-1000, 60);
  EXPECT_EQ(actionsOf("yard"), (Actions{"ENTER", "EXIT"}));
}

// Every fix is dated `skew` seconds off the clock. "yard" is added around
// the standing device, and "big", entered while watched, is left while the
// crowd keeps it unwatched: only fixes tell of either.
TEST_F(GeofencePresenceTest, FixesDatedOffTheClockDecideAsSoonAsFixesOnTheClock) {
  for (const double skew : {-600.0, 86400.0, -86400.0}) {
    SCOPED_TRACE(::testing::Message() << "fixes " << skew << " s off");
    ASSERT_EQ(destroy({}), "");
    events_.clear();
    ASSERT_EQ(create(with(crowd(600, 1000), circle("big", -3000, 1500))), "");
    manager().start();
    auto skewed = [&](double east) {
      for (int k = 0; k < 3; ++k) {
        moveTo(fixAt(east + k, 0, 10, now() + skew));
        advance(GXGeofenceManager::kEvaluationInterval);
      }
    };
    skewed(-10000);
    skewed(-3000);
    ASSERT_EQ(actionsOf("big"), Actions{"ENTER"});
    ASSERT_EQ(create({circle("yard", -3000, 200)}), "");
    afterBuffer();
    skewed(-3000);
    EXPECT_EQ(actionsOf("yard"), Actions{"ENTER"});
    skewed(600);
    ASSERT_FALSE(watched("big"));
    EXPECT_EQ(actionsOf("big"), (Actions{"ENTER", "EXIT"}));
    EXPECT_EQ(actionsOf("yard"), (Actions{"ENTER", "EXIT"}));
    manager().stop();
    loop().runUntilIdle();
  }
}

// Without initial entry: the first look at "home" is ambiguous (280 m from
// the centre of 300 m at 40 m, the device 20 m outside); the device is next
// seen 3 km away, where the
// crowd keeps home unselected, and then drives back in.
TEST_F(GeofencePresenceTest, AFixWhollyOutsideEndsTheInitialMarkOfAnUnselectedGeofence) {
  config().updateWithDictionary({{"geofenceInitialTriggerEntry", false}});
  ASSERT_EQ(create(with(crowd(3000, 200), circle("home", 0, 300))), "");
  manager().start();
  const platform::LocationFix truth = here(-320);
  const platform::LocationFix ambiguous = here(-280, 0, 40);
  world().feedFix(ambiguous, truth.latitude, truth.longitude);
  loop().runUntilIdle();
  manager().setLocation(ambiguous, true);
  loop().runUntilIdle();
  advance(GXGeofenceManager::kEvaluationInterval);
  stay(3000);
  ASSERT_FALSE(watched("home"));
  stay(0);
  stay(-1000);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
}

// "home" holds the device at the origin and is moved 3 km due north by a
// replacement, where the crowd keeps its new circle unselected.
TEST_F(GeofencePresenceTest, AReplacementMovingTheCircleAwayGivesTheExit) {
  auto list = crowd(2000, 200);
  list.pop_back();
  ASSERT_EQ(create(with(list, circle("home", 0, 300))), "");
  manager().start();
  stay(-1000);
  stay(0);
  ASSERT_EQ(actionsOf("home"), Actions{"ENTER"});
  ASSERT_EQ(create({circleAt("home", 0, 3000, 300)}), "");
  afterBuffer();
  stay(0, 30);
  ASSERT_FALSE(watched("home"));
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
}

// Without initial entry: "home", known outside, is moved due north onto the
// standing device: an addition, whose standing inside is no entry.
TEST_F(GeofencePresenceTest, ACircleMovedDueNorthIsMoved) {
  homeOutsideWithoutInitialEntry();
  const platform::LocationFix device = here(0, 2000);
  for (int k = 0; k < 2; ++k) {
    moveTo(device);
    advance(GXGeofenceManager::kEvaluationInterval);
  }
  ASSERT_EQ(create({circleAt("home", 0, 2000, 300)}), "");
  afterBuffer();
  for (int k = 0; k < 3; ++k) {
    moveTo(here(0, 2000));
    advance(GXGeofenceManager::kEvaluationInterval);
  }
  EXPECT_EQ(actionsOf("home"), Actions{});
  stay(-1000);
  EXPECT_EQ(actionsOf("home"), Actions{"EXIT"});
}

// "home" notifies on dwell after 60 s; its ENTER and DWELL wait for their
// fix when the process is killed. The device drives out 1.2 km (the platform
// holds that fix back, reporting the exit first) and on to 1 km.
TEST_F(GeofencePresenceTest, AnExitEndsADwellStillWaitingForItsFix) {
  killedWithADwellAwaitingItsFix();
  world().batchNextFixes(2);
  feed(here(1200));
  feed(here(1000));
  stay(1000, 180);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
}

// The same, but the fix answering the next process lies 1.2 km out while the
// device stays inside: the dwell starts at the next fix inside, and a later
// stray fix 800 m out does not hold it.
TEST_F(GeofencePresenceTest, ADwellStartsOnlyAtAFixInside) {
  killedWithADwellAwaitingItsFix();
  const platform::LocationFix truth = here(0);
  world().feedFix(here(1200), truth.latitude, truth.longitude);
  loop().runUntilIdle();
  ASSERT_EQ(actionsOf("home"), Actions{"ENTER"});
  feed(here(10));
  advance(70);
  world().feedFix(here(800), truth.latitude, truth.longitude);
  loop().runUntilIdle();
  EXPECT_EQ(actionsOf("home"), Actions{"ENTER"});
}

// Without initial entry: "home" is visited; the fix that confirms the exit
// lies 10 m inside at 40 m, and the device drives on 1.7 km, where "home" is
// stored again unchanged before the next fix.
TEST_F(GeofencePresenceTest, ARegistrationEntersOnlyFromAFixWhollyInside) {
  homeOutsideWithoutInitialEntry();
  stay(0);
  ASSERT_EQ(actionsOf("home"), Actions{"ENTER"});
  const platform::LocationFix out = here(310);
  for (int k = 0; k < 2; ++k) {
    world().feedFix(here(290, 0, 40), out.latitude, out.longitude);
    loop().runUntilIdle();
  }
  ASSERT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
  advance(5);
  const platform::LocationFix far = here(1700);
  world().feedTruth(far.latitude, far.longitude);
  loop().runUntilIdle();
  ASSERT_EQ(create({circle("home", 0, 300)}), "");
  afterBuffer();
  feed(here(1700));
  stay(1700, 60);
  EXPECT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
}

// "home" is left on a fix dated 30 s ahead of the clock; "yard" is then
// added beside the device, whose fixes, on the clock again, lie wholly
// inside yard while the device stays 10 m outside it, so that only they can
// prove its entry: the exit of home has no bearing on it.
TEST_F(GeofencePresenceTest, AnotherGeofencesExitDoesNotDelayAnEntry) {
  ASSERT_EQ(create({circle("home", 0, 300)}), "");
  manager().start();
  stay(-1000);
  stay(0);
  ASSERT_EQ(actionsOf("home"), Actions{"ENTER"});
  moveTo(fixAt(0, 0, 10, now() + 30));
  feed(here(1000));
  feed(here(1000));
  ASSERT_EQ(actionsOf("home"), (Actions{"ENTER", "EXIT"}));
  ASSERT_EQ(create({circle("yard", 1310, 300)}), "");
  afterBuffer();
  for (int k = 0; k < 2; ++k) {
    strayFix(here(1310), here(1000));
    advance(GXGeofenceManager::kEvaluationInterval);
  }
  EXPECT_EQ(actionsOf("yard"), Actions{"ENTER"});
}

// "home" is removed and the process ends before the evaluation that would
// unregister its region.
TEST_F(GeofencePresenceTest, TheNextStartUnregistersARemovedGeofence) {
  ASSERT_EQ(create({circle("home", 0, 300), circle("yard", 5000, 300)}), "");
  manager().start();
  stay(-1000);
  ASSERT_TRUE(watched("home"));
  manager().destroy({"home"}, nullptr, nullptr);
  loop().runUntilIdle();
  ASSERT_TRUE(watched("home"));
  newProcess(true);
  loop().runUntilIdle();
  EXPECT_FALSE(watched("home"));
  EXPECT_TRUE(watched("yard"));
}

}  // namespace
}  // namespace gx
