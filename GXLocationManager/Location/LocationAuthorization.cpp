/*
 * Drives the request for location permission on the main thread: `run` compares the platform's
 * status with the configured request ("always", "wheninuse" or "any"), then asks the platform
 * manager for authorization, starts a wait for the WhenInUse-to-Always prompt, or offers an alert
 * that leads to the settings. The current alert and the pending upgrade waits live in one
 * main-thread singleton, while the presenter that shows the alert is kept under its own mutex so
 * it may be set from any thread. Deferred work keeps the platform manager only weakly, so a
 * manager released meanwhile ends that work silently.
 */
#include "GXLocationManager/Location/LocationAuthorization.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/Location/LocationAuthorizationPresenter.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/AsciiText.hpp"
#include "Platform/Foundation/LeakedSingleton.hpp"
#include "Platform/Foundation/MainLoop.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/UI/Application.hpp"

namespace gx {

namespace {

using platform::LocationAuthorizationStatus;
using ManagerRef = std::shared_ptr<platform::PlatformLocationManager>;
using WeakManager = std::weak_ptr<platform::PlatformLocationManager>;

// The wait for the platform's upgrade prompt: whichever of the timer and the
// resign-active notification comes first ends it.
struct UpgradeBuffer {
  // Fires after kUpgradeBufferSeconds if the app never resigned active, which is taken to mean no
  // prompt appeared.
  platform::TimerRef timer;
  platform::NotificationCenter::Token resignObserver;
};

// Main thread only: reached through `mainState`, which the analysis lets
// only main call.
struct MainState {
  std::shared_ptr<platform::AlertController> alert;
  // Pending upgrade waits, held here so their timer and observer stay alive; each is removed by
  // address when either the timer or the notification ends it.
  std::vector<std::shared_ptr<UpgradeBuffer>> buffers;
};

MainState& mainState() REQUIRES_MAIN {
  return platform::LeakedSingleton<MainState>::instance();
}

platform::Mutex gPresenterMutex;
// Allocated with new and never deleted, so the slot outlives static destruction; every access must
// hold gPresenterMutex.
std::shared_ptr<LocationAuthorizationPresenter>& presenterSlot() REQUIRES(gPresenterMutex) {
  static auto* slot = new std::shared_ptr<LocationAuthorizationPresenter>();
  return *slot;
}

// Copies the presenter out under the lock and asks for its view controller after releasing it, so
// the presenter's code never runs with the mutex held.
std::shared_ptr<platform::ViewController> presenterViewController() {
  std::shared_ptr<LocationAuthorizationPresenter> presenter;
  {
    platform::MutexLock lock(gPresenterMutex);
    presenter = presenterSlot();
  }
  return presenter ? presenter->viewController() : nullptr;
}

// Lowercased so "WhenInUse", "whenInUse" and "WHENINUSE" all compare as "wheninuse".
std::string request() {
  return platform::asciiLowercase(GXConfig::sharedInstance().locationAuthorizationRequest());
}

int32_t status() {
  return static_cast<int32_t>(platform::PlatformLocationManager::authorizationStatus());
}

// Erases by raw address; the callbacks hold that address rather than the shared_ptr, so this list
// is the only owner and no callback keeps its own buffer alive.
void removeBuffer(const UpgradeBuffer* buffer) REQUIRES_MAIN {
  auto& buffers = mainState().buffers;
  buffers.erase(std::remove_if(buffers.begin(), buffers.end(),
                               [buffer](const auto& b) { return b.get() == buffer; }),
                buffers.end());
}

// Empty text when `strings` is not an object, the key is missing or its value is not a string.
std::string textOf(const platform::Dictionary& strings, const char* key) {
  if (strings.is_object()) {
    auto it = strings.find(key);
    if (it != strings.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "";
}

void startUpgradeBuffer(const WeakManager& manager,
                        const LocationAuthorization::CancelCallback& onCancel) REQUIRES_MAIN {
  auto buffer = std::make_shared<UpgradeBuffer>();
  const UpgradeBuffer* key = buffer.get();
  // Covers the case where the platform shows no prompt: the timer runs the decision again, and
  // since didRequestUpgradeLocationAuthorization is now set, that run falls through to the alert
  // branch.
  buffer->timer = platform::MainLoop::shared().scheduleTimer(
      LocationAuthorization::kUpgradeBufferSeconds, false,
      [key, manager, onCancel]() REQUIRES_MAIN {
        GXLogWarn(
            "requestPermission buffer timer fired -- iOS refused to present the location "
            "authorization dialog.");
        removeBuffer(key);
        // The buffer holds the manager weakly; a manager already released ends the wait with
        // nothing run again.
        if (auto strong = manager.lock()) {
          LocationAuthorization::run(strong, onCancel);
        }
      });
  buffer->resignObserver = platform::NotificationCenter::shared().addObserver(
      platform::kApplicationWillResignActiveNotification,
      [key](const platform::Notification&) REQUIRES_MAIN {
        // The platform is showing its prompt; the answer arrives as a status
        // change, so there is nothing to decide again.
        for (const auto& b : mainState().buffers) {
          // Stops the timer so the decision is not run again once the prompt is up.
          if (b.get() == key && b->timer) {
            b->timer->invalidate();
          }
        }
        removeBuffer(key);
      });
  // The list owns the buffer; both callbacks hold only its address.
  mainState().buffers.push_back(std::move(buffer));
}

}  // namespace

void LocationAuthorization::requestLocationAuthorization(const ManagerRef& manager) {
  requestLocationAuthorization(manager, nullptr);
}

void LocationAuthorization::requestLocationAuthorization(const ManagerRef& manager,
                                                         CancelCallback onCancel) {
  WeakManager weak = manager;
  // Hops to main holding the manager only weakly; a manager released before that turn ends the
  // request without calling onCancel.
  GXQueue::sharedInstance().runInMain([weak, onCancel = std::move(onCancel)] {
    if (auto strong = weak.lock()) {
      run(strong, onCancel);
    }
  });
}

void LocationAuthorization::run(const ManagerRef& manager, CancelCallback onCancel) {
  if (!manager) {
    return;
  }
  // Called off main, the work is rescheduled onto main through the queue and this call returns at
  // once.
  if (!platform::MainLoop::shared().isMainThread()) {
    requestLocationAuthorization(manager, std::move(onCancel));
    return;
  }
  // Cannot fail past the test above; tells the analysis this runs on main.
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Captures onCancel by reference, which holds because `cancel` runs only before `run` returns;
  // `startUpgradeBuffer` copies onCancel for its later use.
  auto cancel = [&onCancel] {
    if (onCancel) {
      onCancel();
    }
  };
  GXConfig& config = GXConfig::sharedInstance();
  const int32_t current = status();
  // Read before it is overwritten, so the transition from the last seen status to this one can be
  // judged.
  const int32_t previous = config.lastLocationAuthorizationStatus();
  GXLogInfo("status: {}", current);
  // Stored before any branch returns, so the next run compares against this status.
  config.setLastLocationAuthorizationStatus(current);

  constexpr auto kNotDetermined = static_cast<int32_t>(LocationAuthorizationStatus::NotDetermined);
  constexpr auto kDenied = static_cast<int32_t>(LocationAuthorizationStatus::Denied);
  constexpr auto kAlways = static_cast<int32_t>(LocationAuthorizationStatus::AuthorizedAlways);
  constexpr auto kWhenInUse =
      static_cast<int32_t>(LocationAuthorizationStatus::AuthorizedWhenInUse);

  // NotDetermined to Denied means the user just refused the prompt; only the cancel callback runs,
  // with no alert on top of the refusal.
  if (previous == kNotDetermined && current == kDenied) {
    cancel();
    return;
  }

  const std::string wanted = request();
  // "any" accepts either grant, "always" only Always, and "wheninuse" either; request text that is
  // none of these is never authorized here.
  const bool authorized =
      (wanted == "always" && current == kAlways) ||
      ((wanted == "wheninuse" || wanted == "any") && (current == kAlways || current == kWhenInUse));
  if (authorized) {
    cancel();
    hide();
    return;
  }

  // Any text other than "wheninuse" or "always", such as "foo", is treated as "Any".
  const std::string level =
      wanted == "wheninuse" ? "WhenInUse" : (wanted == "always" ? "Always" : "Any");
  // On a first request the upgrade flag is reset; "Any" asks for Always directly, while "Always"
  // and "WhenInUse" ask for WhenInUse first, Always being reached later through the upgrade
  // branch.
  if (current == kNotDetermined) {
    config.setDidRequestUpgradeLocationAuthorization(false);
    if (level == "Any") {
      manager->requestAlwaysAuthorization();
    } else {
      manager->requestWhenInUseAuthorization();
    }
  } else if (current == kWhenInUse && level == "Always" &&
             !config.didRequestUpgradeLocationAuthorization()) {
    config.setDidRequestUpgradeLocationAuthorization(true);
    GXLogInfo("Location authorization upgrade:  WhenInUse -> Always");
    manager->requestAlwaysAuthorization();
    // A resign-active notification can only come from an active app, so the wait is started only
    // then.
    if (platform::Application::shared().applicationState() == platform::ApplicationState::Active) {
      startUpgradeBuffer(manager, onCancel);
    }
  } else {
    // The cancel callback runs before any alert, so the alert built below carries no callback of
    // its own.
    cancel();
    if (config.disableLocationAuthorizationAlert() || alertIsVisible()) {
      return;
    }
    // The first time this branch is reached it only records the warning flag and shows nothing;
    // the alert appears from the second time on.
    if (!config.iOSHasWarnedLocationServicesOff()) {
      config.setIOSHasWarnedLocationServicesOff(true);
      return;
    }
    // Reads the status anew, which may differ from `current` read above, and shows nothing when it
    // already satisfies the request.
    if (isAuthorizedForDesiredLocationRequest()) {
      return;
    }
    // Built inside the presenting turn, after checking again, so the current
    // alert is always the one on screen and `hide` finds it.
    GXQueue::sharedInstance().runInMain([] {
      if (alertIsVisible()) {
        return;
      }
      // Without a presenter or its view controller no alert is shown, and nothing reports that.
      auto viewController = presenterViewController();
      if (!viewController) {
        return;
      }
      // nullptr because onCancel already ran above; the alert's cancel button then only hides it.
      viewController->present(getAlertController(nullptr), true);
    });
    return;
  }
  // Reached only after the first-request and upgrade branches, which both asked the platform.
  GXLogTagged(Info, Notice, "Request: {}", "request" + level + "Authorization");
}

void LocationAuthorization::requestTemporaryFullAccuracy(const ManagerRef& manager,
                                                         const std::string& purposeKey,
                                                         AccuracySuccess success,
                                                         AccuracyFailure failure) {
  // A missing manager or one that already has full accuracy answers success with 0 without asking
  // the platform.
  if (!manager || manager->accuracyAuthorization() == platform::AccuracyAuthorization::Full) {
    if (success) {
      success(0);
    }
    return;
  }
  WeakManager weak = manager;
  manager->requestTemporaryFullAccuracyAuthorization(
      purposeKey, [weak, success = std::move(success),
                   failure = std::move(failure)](std::optional<platform::Error> error) {
        auto strong = weak.lock();
        // A manager released before the answer arrived leaves nothing to read the accuracy from,
        // so the answer is turned into a location-unknown error.
        if (!error && !strong) {
          error = platform::Error{platform::kLocationErrorDomain,
                                  platform::kLocationErrorLocationUnknown,
                                  "The location manager is gone"};
        }
        if (error) {
          if (failure) {
            failure(*error);
          }
          return;
        }
        if (success) {
          // `strong` is non-null here: the error branch above returned whenever it was null.
          success(static_cast<int64_t>(strong->accuracyAuthorization()));
        }
      });
}

// Ignores the configured request: either grant counts.
bool LocationAuthorization::isAuthorized() {
  const int32_t current = status();
  return current == static_cast<int32_t>(LocationAuthorizationStatus::AuthorizedAlways) ||
         current == static_cast<int32_t>(LocationAuthorizationStatus::AuthorizedWhenInUse);
}

bool LocationAuthorization::locationRequestAnyOrAlways() {
  const std::string wanted = request();
  return wanted == "always" || wanted == "any";
}

bool LocationAuthorization::locationRequestAnyOrWhenInUse() {
  const std::string wanted = request();
  return wanted == "wheninuse" || wanted == "any";
}

// WhenInUse with request "always" answers false, as does Always with request "wheninuse"; any
// other status answers false.
bool LocationAuthorization::isAuthorizedForDesiredLocationRequest() {
  switch (platform::PlatformLocationManager::authorizationStatus()) {
    case LocationAuthorizationStatus::AuthorizedWhenInUse:
      return locationRequestAnyOrWhenInUse();
    case LocationAuthorizationStatus::AuthorizedAlways:
      return locationRequestAnyOrAlways();
    default:
      return false;
  }
}

// Visible only while presented: the alert record stays after dismissal, so its presence alone says
// nothing.
bool LocationAuthorization::alertIsVisible() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  const auto& alert = mainState().alert;
  return alert && alert->presentingViewController() != nullptr;
}

// Dismisses through the alert's presenting controller, and does nothing when no presenter is set
// or no alert is showing.
void LocationAuthorization::hide() {
  GXQueue::sharedInstance().runInMain([]() REQUIRES_MAIN {
    if (!presenterViewController() || !alertIsVisible()) {
      return;
    }
    if (auto presenting = mainState().alert->presentingViewController()) {
      presenting->dismiss(false);
    }
  });
}

std::shared_ptr<platform::AlertController> LocationAuthorization::getAlertController(
    CancelCallback onCancel) {
  TRAILKEEP_CHECK_MAIN_THREAD();
  const platform::Dictionary strings =
      GXConfig::sharedInstance().getLocationAuthorizationAlertStrings();
  // A Denied status shows the "titleWhenOff" title; every other status shows
  // "titleWhenNotEnabled".
  const bool denied = platform::PlatformLocationManager::authorizationStatus() ==
                      LocationAuthorizationStatus::Denied;
  auto alert = std::make_shared<platform::AlertController>(
      textOf(strings, denied ? "titleWhenOff" : "titleWhenNotEnabled"),
      textOf(strings, "instructions"), platform::AlertController::Style::Alert);
  alert->addAction(
      {textOf(strings, "settingsButton"), platform::AlertController::Action::Style::Default, [] {
         const std::string url = platform::kOpenSettingsURLString;
         // The URL is copied into the completion so the warning can name it.
         platform::Application::shared().openURL(url, [url](bool opened) {
           if (!opened) {
             GXLogWarn("Failed to open settings URL: {}", url);
           }
         });
       }});
  alert->addAction({textOf(strings, "cancelButton"),
                    platform::AlertController::Action::Style::Default,
                    [onCancel = std::move(onCancel)] {
                      hide();
                      if (onCancel) {
                        onCancel();
                      }
                    }});
  // Replaces the previous alert record, so `alertIsVisible`, `hide` and `currentAlert` see only
  // the newest alert.
  mainState().alert = alert;
  return alert;
}

std::shared_ptr<platform::AlertController> LocationAuthorization::currentAlert() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  return mainState().alert;
}

void LocationAuthorization::setPresenter(
    std::shared_ptr<LocationAuthorizationPresenter> presenter) {
  platform::MutexLock lock(gPresenterMutex);
  presenterSlot() = std::move(presenter);
}

void LocationAuthorization::resetForTesting() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  auto& state = mainState();
  // Timers are stopped before the list is cleared, so no pending wait runs the decision again
  // after the reset.
  for (const auto& buffer : state.buffers) {
    if (buffer->timer) {
      buffer->timer->invalidate();
    }
  }
  state.buffers.clear();
  state.alert.reset();
  setPresenter(nullptr);
}

}  // namespace gx
