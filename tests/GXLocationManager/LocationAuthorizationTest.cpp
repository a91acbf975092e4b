/*
 * Tests the location-authorization decision. Given the configured request word, the device's
 * authorization status and the stored flags (last status, warned-off, upgrade asked, alert
 * disabled), the tests check whether a run cancels, shows a system prompt or presents the settings
 * alert. The fixture resets the simulated device, the notification observers and the authorization
 * singleton, then installs a presenter whose root view controller receives alerts. `decide()` runs
 * one decision, pumps main and reads back the prompts shown and the visible alert title. Other
 * tests cover alert texts and buttons, the status queries, deferred requests and temporary full
 * accuracy.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Location/LocationAuthorization.hpp"
#include "GXLocationManager/Location/LocationAuthorizationPresenter.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/UI/AlertController.hpp"
#include "Platform/UI/ViewController.hpp"
#include "tests/GXLocationManager/ConfigTestFixture.hpp"

namespace gx {
namespace {

using platform::LocationAuthorizationStatus;
using Status = LocationAuthorizationStatus;

// The alert titles the tests expect when the configuration gives no texts. In the table, a later
// denial shows the first; restricted, an unknown request word, or an upgrade refused after a
// warning shows the second.
constexpr const char* kTitleWhenOff = "Location services are off";
constexpr const char* kTitleWhenNotEnabled = "Background location is not enabled";

// The presenter hands out `root`, which tests can replace, so a case starts with nothing presented
// on it.
class RootPresenter : public LocationAuthorizationPresenter {
 public:
  std::shared_ptr<platform::ViewController> root =
      std::make_shared<platform::ViewController>("root");
  std::shared_ptr<platform::ViewController> viewController() const override { return root; }
};

// The configuration over private files, a fresh device with the app active,
// the engine's root view controller as presenter and one location manager.
class LocationAuthorizationTest : public testing::ConfigTest {
 protected:
  // The configuration comes up first so the later `updateWithBlock` calls have files to write. The
  // device is reset before the manager is made, so the manager starts from a fresh status. The
  // presenter is installed after the authorization reset, the same order DecisionTable repeats for
  // each case.
  void SetUp() override {
    ConfigTest::SetUp();
    platform::sim::SimWorld::resetForTesting();
    platform::NotificationCenter::shared().removeAllObservers();
    LocationAuthorization::resetForTesting();
    presenter_ = std::make_shared<RootPresenter>();
    LocationAuthorization::setPresenter(presenter_);
    manager_ = std::make_shared<platform::PlatformLocationManager>();
  }

  // Five simulated seconds outlast both the 2-second prompt answers and the sub-second buffer
  // timer these tests start. The manager is released before the authorization reset.
  void TearDown() override {
    // Lets pending prompt answers run out rather than be dropped with the loop.
    advance(5);
    manager_.reset();
    LocationAuthorization::resetForTesting();
    loop().runUntilIdle();
    ConfigTest::TearDown();
    platform::sim::SimWorld::resetForTesting();
  }

  platform::sim::SimWorld& world() { return platform::sim::SimWorld::shared(); }

  // Request words are stored as given; the tests rely on the code matching them without regard to
  // case.
  void setRequest(const std::string& request) {
    config().updateWithBlock(
        [&](GXConfigBuilder& b) { b.setLocationAuthorizationRequest(request); });
  }
  void setAlertDisabled(bool disabled) {
    config().updateWithBlock(
        [&](GXConfigBuilder& b) { b.setDisableLocationAuthorizationAlert(disabled); });
  }

  // What one decision did.
  struct Outcome {
    int cancels = 0;
    int prompts = 0;
    std::string alertTitle;  // empty: no alert on screen
  };

  // Prompts are counted as a difference because the device's counter grows across decisions in one
  // test. Main is pumped because a run's decision lands on a later turn, and the title is read
  // only once that has happened.
  Outcome decide() {
    Outcome outcome;
    const int promptsBefore = world().promptsShown();
    LocationAuthorization::run(manager_, [&outcome] { ++outcome.cancels; });
    loop().runUntilIdle();
    outcome.prompts = world().promptsShown() - promptsBefore;
    outcome.alertTitle = visibleAlertTitle();
    return outcome;
  }

  // Empty both when nothing is presented and when the presented controller is not an alert.
  std::string visibleAlertTitle() {
    auto presented = presenter_->root->presentedViewController();
    auto alert = std::dynamic_pointer_cast<platform::AlertController>(presented);
    return alert ? alert->title() : "";
  }

  std::shared_ptr<RootPresenter> presenter_;
  std::shared_ptr<platform::PlatformLocationManager> manager_;
};

// Each row gives the inputs (request word, device status, stored last status as a number, warned
// flag, upgrade mark, alert disabled) and the expected counts and title. For example, Denied with
// a stored last status of 0 cancels once and stays quiet, while the same status stored as 2
// cancels and shows the off title.
TEST_F(LocationAuthorizationTest, DecisionTable) {
  struct Case {
    const char* name;
    std::string request;
    Status status;
    int32_t previous;
    bool warned;
    bool upgradeAsked;
    bool disabled;
    int cancels;
    int prompts;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"refused at the first prompt", "Always", Status::Denied, 0, true, false, false, 1, 0, ""},
      {"always wanting always", "Always", Status::AuthorizedAlways, 3, true, false, false, 1, 0,
       ""},
      {"always is enough for when-in-use", "WhenInUse", Status::AuthorizedAlways, 3, true, false,
       false, 1, 0, ""},
      {"when-in-use for any, lower case", "any", Status::AuthorizedWhenInUse, 4, true, false, false,
       1, 0, ""},
      {"when-in-use for when-in-use, lower case", "wheninuse", Status::AuthorizedWhenInUse, 4, true,
       false, false, 1, 0, ""},
      {"not determined wanting always", "Always", Status::NotDetermined, 0, true, true, false, 0, 1,
       ""},
      {"not determined wanting any", "Any", Status::NotDetermined, 0, true, false, false, 0, 1, ""},
      {"not determined, unknown word", "Bogus", Status::NotDetermined, 0, true, false, false, 0, 1,
       ""},
      {"unknown word is never authorized", "Bogus", Status::AuthorizedAlways, 3, true, false, false,
       1, 0, kTitleWhenNotEnabled},
      {"upgrade not yet asked", "Always", Status::AuthorizedWhenInUse, 4, true, false, false, 0, 1,
       ""},
      {"upgrade asked, first warning", "Always", Status::AuthorizedWhenInUse, 4, false, true, false,
       1, 0, ""},
      {"upgrade asked, later", "ALWAYS", Status::AuthorizedWhenInUse, 4, true, true, false, 1, 0,
       kTitleWhenNotEnabled},
      {"denied later", "Always", Status::Denied, 2, true, false, false, 1, 0, kTitleWhenOff},
      {"denied later, when-in-use wanted", "WhenInUse", Status::Denied, 2, true, false, false, 1, 0,
       kTitleWhenOff},
      {"restricted", "Always", Status::Restricted, 1, true, false, false, 1, 0,
       kTitleWhenNotEnabled},
      {"alert disabled", "Always", Status::Denied, 2, true, false, true, 1, 0, ""},
  };
  // Everything a decision can touch is rebuilt for each case. A new root ensures no earlier alert
  // is still presented, and the device is reset before the new manager exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocationAuthorization::resetForTesting();
    LocationAuthorization::setPresenter(presenter_);
    presenter_->root = std::make_shared<platform::ViewController>("root");
    platform::sim::SimWorld::resetForTesting();
    manager_ = std::make_shared<platform::PlatformLocationManager>();
    world().setAuthorization(c.status);
    // The status change is pumped through before the stored flags are written, so that anything
    // the change triggers runs first and the row's flags are what the decision sees.
    loop().runUntilIdle();
    setRequest(c.request);
    setAlertDisabled(c.disabled);
    config().setLastLocationAuthorizationStatus(c.previous);
    config().setIOSHasWarnedLocationServicesOff(c.warned);
    config().setDidRequestUpgradeLocationAuthorization(c.upgradeAsked);

    const Outcome outcome = decide();
    EXPECT_EQ(outcome.cancels, c.cancels);
    EXPECT_EQ(outcome.prompts, c.prompts);
    EXPECT_EQ(outcome.alertTitle, c.title);
    // Every decision stores the current status as the last one, whatever it decided.
    EXPECT_EQ(config().lastLocationAuthorizationStatus(), static_cast<int32_t>(c.status));
    // Reaching not determined clears the upgrade mark, even in the row that set it beforehand.
    if (c.status == Status::NotDetermined) {
      EXPECT_FALSE(config().didRequestUpgradeLocationAuthorization());
    }
    // With the alert disabled, the warned flag is left as the row set it.
    if (c.disabled) {
      EXPECT_EQ(config().iOSHasWarnedLocationServicesOff(), c.warned);
    }
  }
}

// `advance(2)` lets the simulated prompt answer. An unknown word takes the same path as "Any": it
// logs the any-request and ends authorized always.
TEST_F(LocationAuthorizationTest, TheFirstPromptDependsOnTheRequestedLevel) {
  // "Always" starts with when-in-use and upgrades later; "Any" asks for always.
  const std::vector<std::pair<std::string, Status>> cases = {
      {"Always", Status::AuthorizedWhenInUse},
      {"WhenInUse", Status::AuthorizedWhenInUse},
      {"Any", Status::AuthorizedAlways},
      {"Bogus", Status::AuthorizedAlways}};
  for (const auto& [request, answered] : cases) {
    SCOPED_TRACE(request);
    platform::sim::SimWorld::resetForTesting();
    manager_ = std::make_shared<platform::PlatformLocationManager>();
    setRequest(request);
    // Cleared per iteration so each count sees only this request's log line.
    clearLines();
    decide();
    advance(2);
    EXPECT_EQ(world().authorization(), answered);
    const char* logged = request == "WhenInUse" ? "Request: requestWhenInUseAuthorization"
                         : request == "Always"  ? "Request: requestAlwaysAuthorization"
                                                : "Request: requestAnyAuthorization";
    EXPECT_EQ(countLines(LogFlag::Info, logged), 1u);
  }
}

// A when-in-use status with the warning already given leads to one upgrade prompt and sets the
// upgrade mark. The simulated answer then grants always.
TEST_F(LocationAuthorizationTest, TheUpgradeIsAskedForOnceUntilTheStatusIsReset) {
  world().setAuthorization(Status::AuthorizedWhenInUse);
  config().setIOSHasWarnedLocationServicesOff(true);
  Outcome first = decide();
  EXPECT_EQ(first.prompts, 1);
  EXPECT_EQ(first.cancels, 0);
  EXPECT_TRUE(config().didRequestUpgradeLocationAuthorization());
  EXPECT_EQ(countLines(LogFlag::Info, "Location authorization upgrade:  WhenInUse -> Always"), 1u);
  advance(2);
  EXPECT_EQ(world().authorization(), Status::AuthorizedAlways);
  // The system showed its prompt: no second decision follows.
  EXPECT_EQ(countLines(LogFlag::Warning, "requestPermission buffer timer fired"), 0u);

  // Back to not determined clears the mark.
  world().setAuthorization(Status::NotDetermined);
  // Resetting to not determined and deciding again clears the mark, so a later decision may ask
  // for the upgrade once more.
  decide();
  EXPECT_FALSE(config().didRequestUpgradeLocationAuthorization());
}

// The direct call uses up the platform's single upgrade prompt, which the device answers
// when-in-use. The following run asks again, but no prompt appears. Its buffer timer fires between
// 0.4 and 0.6 seconds: it logs the warning, cancels once and shows the not-enabled alert.
TEST_F(LocationAuthorizationTest, RefusedUpgradePromptLeadsToTheSettingsAlert) {
  world().setAuthorization(Status::AuthorizedWhenInUse);
  world().setUpgradePromptAnswer(Status::AuthorizedWhenInUse);
  // The platform shows its upgrade prompt once per install.
  manager_->requestAlwaysAuthorization();
  advance(2);
  ASSERT_EQ(world().promptsShown(), 1);
  config().setIOSHasWarnedLocationServicesOff(true);

  int cancels = 0;
  LocationAuthorization::run(manager_, [&cancels] { ++cancels; });
  loop().runUntilIdle();
  EXPECT_EQ(world().promptsShown(), 1);
  EXPECT_EQ(cancels, 0);
  EXPECT_EQ(visibleAlertTitle(), "");
  advance(0.4);
  EXPECT_EQ(visibleAlertTitle(), "");
  advance(0.2);
  loop().runUntilIdle();
  EXPECT_EQ(countLines(LogFlag::Warning,
                       "requestPermission buffer timer fired -- iOS refused to "
                       "present the location authorization dialog."),
            1u);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(visibleAlertTitle(), kTitleWhenNotEnabled);
}

// In the background the decision still sets the upgrade mark, but it shows no prompt and arms no
// buffer timer that could fire later.
TEST_F(LocationAuthorizationTest, NoUpgradeBufferWhileInTheBackground) {
  world().setAuthorization(Status::AuthorizedWhenInUse);
  world().sendToBackground();
  loop().runUntilIdle();
  config().setIOSHasWarnedLocationServicesOff(true);
  Outcome outcome = decide();
  EXPECT_EQ(outcome.prompts, 0);
  advance(5);
  EXPECT_EQ(countLines(LogFlag::Warning, "requestPermission buffer timer fired"), 0u);
  EXPECT_TRUE(config().didRequestUpgradeLocationAuthorization());
}

// With the warned flag clear, the first denial only sets the flag; the alert appears on the next
// decision.
TEST_F(LocationAuthorizationTest, TheFirstMissingPermissionIsQuietThenTheAlertShows) {
  world().setAuthorization(Status::Denied);
  config().setLastLocationAuthorizationStatus(2);
  EXPECT_EQ(decide().alertTitle, "");
  EXPECT_TRUE(config().iOSHasWarnedLocationServicesOff());
  EXPECT_EQ(decide().alertTitle, kTitleWhenOff);
}

// Both requests are queued before main runs, and only one alert is built and presented. A third
// decision finds it on screen and leaves it as it is.
TEST_F(LocationAuthorizationTest, AnAlertOnScreenIsNotPresentedAgain) {
  world().setAuthorization(Status::Denied);
  config().setLastLocationAuthorizationStatus(2);
  config().setIOSHasWarnedLocationServicesOff(true);
  // Two decisions queued before either presents: only one alert is built.
  LocationAuthorization::requestLocationAuthorization(manager_);
  LocationAuthorization::requestLocationAuthorization(manager_);
  loop().runUntilIdle();
  auto first = LocationAuthorization::currentAlert();
  ASSERT_TRUE(first);
  EXPECT_TRUE(LocationAuthorization::alertIsVisible());
  decide();
  EXPECT_EQ(LocationAuthorization::currentAlert(), first);
  EXPECT_EQ(presenter_->root->presentedViewController(), first);
  EXPECT_TRUE(first->wasPresentedAnimated());

  // Hide dismisses exactly the alert on screen.
  LocationAuthorization::hide();
  // Dismissal happens on a later turn: right after `hide()` the alert still counts as visible.
  EXPECT_TRUE(LocationAuthorization::alertIsVisible());
  loop().runUntilIdle();
  EXPECT_FALSE(LocationAuthorization::alertIsVisible());
  EXPECT_EQ(presenter_->root->presentedViewController(), nullptr);
}

// Once authorized, the decision cancels and the alert on screen is taken down.
TEST_F(LocationAuthorizationTest, BecomingAuthorizedHidesTheAlert) {
  world().setAuthorization(Status::Denied);
  config().setLastLocationAuthorizationStatus(2);
  config().setIOSHasWarnedLocationServicesOff(true);
  ASSERT_EQ(decide().alertTitle, kTitleWhenOff);
  world().setAuthorization(Status::AuthorizedAlways);
  Outcome outcome = decide();
  EXPECT_EQ(outcome.cancels, 1);
  EXPECT_EQ(outcome.alertTitle, "");
}

// Without a presenter the decision still cancels, no alert becomes visible, and `hide()` has
// nothing to dismiss.
TEST_F(LocationAuthorizationTest, WithoutPresenterNothingShowsAndHideIsHarmless) {
  LocationAuthorization::setPresenter(nullptr);
  world().setAuthorization(Status::Denied);
  config().setLastLocationAuthorizationStatus(2);
  config().setIOSHasWarnedLocationServicesOff(true);
  Outcome outcome = decide();
  EXPECT_EQ(outcome.cancels, 1);
  EXPECT_FALSE(LocationAuthorization::alertIsVisible());
  LocationAuthorization::hide();
  loop().runUntilIdle();
}

// The alert's texts come from the configuration, with `{locationAuthorizationRequest}` replaced by
// the request word. Restricted selects the not-enabled title. `getAlertController` also records
// the result as the current alert.
TEST_F(LocationAuthorizationTest, AlertTextsAndButtons) {
  config().updateWithBlock([](GXConfigBuilder& b) {
    b.setLocationAuthorizationRequest("WhenInUse");
    b.setLocationAuthorizationAlert({{"titleWhenOff", "Off"},
                                     {"titleWhenNotEnabled", "Not enabled"},
                                     {"instructions", "Enable '{locationAuthorizationRequest}'"},
                                     {"settingsButton", "Open"},
                                     {"cancelButton", "Later"}});
  });
  world().setAuthorization(Status::Restricted);
  int cancels = 0;
  auto alert = LocationAuthorization::getAlertController([&cancels] { ++cancels; });
  EXPECT_EQ(alert->title(), "Not enabled");
  EXPECT_EQ(alert->message(), "Enable 'WhenInUse'");
  ASSERT_EQ(alert->actions().size(), 2u);
  EXPECT_EQ(alert->actions()[0].title, "Open");
  EXPECT_EQ(alert->actions()[1].title, "Later");
  EXPECT_EQ(alert->actions()[0].style, platform::AlertController::Action::Style::Default);
  EXPECT_EQ(alert->actions()[1].style, platform::AlertController::Action::Style::Default);
  EXPECT_EQ(LocationAuthorization::currentAlert(), alert);

  ASSERT_TRUE(presenter_->root->present(alert, false));
  loop().runUntilIdle();
  // Tapping the cancel button runs the given cancel block and leaves no alert visible.
  ASSERT_TRUE(alert->tapActionForTesting("Later"));
  loop().runUntilIdle();
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(LocationAuthorization::alertIsVisible());

  // A denied status selects the off title. A null cancel block is accepted here because only the
  // settings button is tapped, and that opens the platform's settings URL exactly once.
  world().setAuthorization(Status::Denied);
  alert = LocationAuthorization::getAlertController(nullptr);
  EXPECT_EQ(alert->title(), "Off");
  ASSERT_TRUE(presenter_->root->present(alert, false));
  loop().runUntilIdle();
  ASSERT_TRUE(alert->tapActionForTesting("Open"));
  loop().runUntilIdle();
  const auto opened = world().openedURLs();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], platform::kOpenSettingsURLString);
  EXPECT_EQ(countLines(LogFlag::Warning, "Failed to open settings URL"), 0u);
}

// Being authorized needs either granted status, whatever the request. Matching the desired request
// is stricter: "Always" and "WhenInUse" each need their own status, "Any" takes either one, and an
// unknown word never matches. In the decision table, by contrast, always was enough for a
// when-in-use request.
TEST_F(LocationAuthorizationTest, StatusQueries) {
  struct Case {
    std::string request;
    Status status;
    bool authorized;
    bool desired;
  };
  const std::vector<Case> cases = {
      {"Always", Status::AuthorizedAlways, true, true},
      {"Always", Status::AuthorizedWhenInUse, true, false},
      {"WhenInUse", Status::AuthorizedAlways, true, false},
      {"WhenInUse", Status::AuthorizedWhenInUse, true, true},
      {"any", Status::AuthorizedAlways, true, true},
      {"Any", Status::AuthorizedWhenInUse, true, true},
      {"Any", Status::Denied, false, false},
      {"Any", Status::Restricted, false, false},
      {"Any", Status::NotDetermined, false, false},
      {"Bogus", Status::AuthorizedAlways, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " " + std::to_string(static_cast<int>(c.status)));
    setRequest(c.request);
    world().setAuthorization(c.status);
    EXPECT_EQ(LocationAuthorization::isAuthorized(), c.authorized);
    EXPECT_EQ(LocationAuthorization::isAuthorizedForDesiredLocationRequest(), c.desired);
  }
  // Request words are matched without regard to case.
  setRequest("aLwAyS");
  EXPECT_TRUE(LocationAuthorization::locationRequestAnyOrAlways());
  EXPECT_FALSE(LocationAuthorization::locationRequestAnyOrWhenInUse());
}

// The request runs on a later turn of main: its cancel is not called before main is pumped. It
// then stores the status, which is 3 for authorized always.
TEST_F(LocationAuthorizationTest, RequestsRunOnALaterTurnAndNotForAGoneManager) {
  world().setAuthorization(Status::AuthorizedAlways);
  int cancels = 0;
  LocationAuthorization::requestLocationAuthorization(manager_, [&cancels] { ++cancels; });
  EXPECT_EQ(cancels, 0);
  loop().runUntilIdle();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(config().lastLocationAuthorizationStatus(), 3);

  LocationAuthorization::requestLocationAuthorization(manager_, [&cancels] { ++cancels; });
  // Releasing the manager before main runs means the queued request never decides, so the cancel
  // count stays at 1.
  manager_.reset();
  loop().runUntilIdle();
  EXPECT_EQ(cancels, 1);
}

// With full accuracy already granted, success is called at once with 0. With reduced accuracy,
// success comes on a later turn once the simulated prompt grants it. When the prompt is declined,
// failure receives the declined-prompt error code.
TEST_F(LocationAuthorizationTest, TemporaryFullAccuracy) {
  world().setAuthorization(Status::AuthorizedAlways);
  std::vector<int64_t> successes;
  std::vector<int64_t> failures;
  auto success = [&successes](int64_t accuracy) { successes.push_back(accuracy); };
  auto failure = [&failures](const platform::Error& error) { failures.push_back(error.code); };

  // Full already: at once.
  LocationAuthorization::requestTemporaryFullAccuracy(manager_, "Purpose", success, failure);
  EXPECT_EQ(successes, std::vector<int64_t>{0});

  world().setAccuracyAuthorization(platform::AccuracyAuthorization::Reduced);
  LocationAuthorization::requestTemporaryFullAccuracy(manager_, "Purpose", success, failure);
  EXPECT_EQ(successes.size(), 1u);
  loop().runUntilIdle();
  EXPECT_EQ(successes, (std::vector<int64_t>{0, 0}));

  world().setAccuracyAuthorization(platform::AccuracyAuthorization::Reduced);
  world().setTemporaryFullAccuracyAnswer(false);
  LocationAuthorization::requestTemporaryFullAccuracy(manager_, "Purpose", success, failure);
  loop().runUntilIdle();
  EXPECT_EQ(failures, std::vector<int64_t>{platform::kLocationErrorPromptDeclined});
}

}  // namespace
}  // namespace gx
