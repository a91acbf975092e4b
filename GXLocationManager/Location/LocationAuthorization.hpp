#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Location/PlatformLocationManager.hpp"
#include "Platform/UI/AlertController.hpp"

namespace gx {

class LocationAuthorizationPresenter;

// Decides how the engine asks the user for location permission: the
// platform's first prompt, the later upgrade from when-in-use to always, and
// the engine's own alert that sends the user to the system settings when the
// permission is missing or weaker than the configured
// `locationAuthorizationRequest` ("Always", "WhenInUse" or "Any", in any
// letter case). It also answers whether the permission satisfies that request
// and asks for temporary full accuracy.
//
// Class operations only. Its process-wide state (the current settings alert,
// a pending upgrade check) lives on the main thread; the status queries are
// safe from any thread. Managers are held weakly while a decision is pending:
// a manager gone by then makes the decision do nothing.
class LocationAuthorization {
 public:
  using CancelCallback = std::function<void()>;
  using AccuracySuccess = std::function<void(int64_t accuracyAuthorization)>;
  using AccuracyFailure = std::function<void(const platform::Error& error)>;

  // How long the platform gets to show its upgrade prompt before the engine
  // concludes it refused to.
  static constexpr double kUpgradeBufferSeconds = 0.5;

  LocationAuthorization() = delete;

  // Runs the decision (`run`) on a later turn of the main thread, with or
  // without a cancel callback. Safe from any thread.
  static void requestLocationAuthorization(
      const std::shared_ptr<platform::PlatformLocationManager>& manager);
  static void requestLocationAuthorization(
      const std::shared_ptr<platform::PlatformLocationManager>& manager, CancelCallback onCancel);

  // The decision. Records the status as `lastLocationAuthorizationStatus`, then:
  //  - just refused at the first prompt (previous 0, now denied): cancel;
  //  - enough for the request ("Always" needs always, the others either
  //    level): cancel, then `hide`;
  //  - not determined: the first prompt (when-in-use for "Always" and
  //    "WhenInUse", always for "Any" and unknown words);
  //  - when-in-use wanting "Always", not yet asked: the upgrade prompt, and
  //    when the app is active and does not resign within 0.5 s (the platform
  //    did not show it) the decision runs again;
  //  - otherwise: cancel and, unless the alert is disabled or visible, the
  //    first time only a note to itself, later the settings alert.
  // "Cancel" calls `onCancel` when one is given, on the main thread. Main
  // thread only; called elsewhere it is posted there.
  static void run(const std::shared_ptr<platform::PlatformLocationManager>& manager,
                  CancelCallback onCancel);

  // Asks the platform for precise fixes for a while. With full accuracy
  // already, `success` gets 0 at once on the calling thread. Otherwise
  // `success` gets the accuracy authorization read again (0 full, 1 reduced)
  // or `failure` the platform's reason, on the main thread; a manager gone
  // before the answer fails with `kLocationErrorLocationUnknown`.
  static void requestTemporaryFullAccuracy(
      const std::shared_ptr<platform::PlatformLocationManager>& manager,
      const std::string& purposeKey, AccuracySuccess success, AccuracyFailure failure);

  // Status queries; safe from any thread.
  // Always or when-in-use.
  static bool isAuthorized();
  // The request is "Always" or "Any" (any letter case).
  static bool locationRequestAnyOrAlways();
  // The request is "WhenInUse" or "Any" (any letter case).
  static bool locationRequestAnyOrWhenInUse();
  // The status matches the request exactly: when-in-use for "WhenInUse" or
  // "Any", always for "Always" or "Any". Stricter than the decision's own
  // test, which also accepts always for "WhenInUse".
  static bool isAuthorizedForDesiredLocationRequest();

  // A settings alert exists and is on screen. Main thread.
  static bool alertIsVisible();
  // Dismisses the settings alert, without animation, on a later turn of the
  // main thread when it is still visible then. Safe from any thread.
  static void hide();
  // Builds the settings alert from the configured texts and makes it the
  // current one: "titleWhenOff" when the permission is denied, else
  // "titleWhenNotEnabled"; "instructions" as message; a settings button that
  // opens the app's settings and a cancel button that hides the alert, then
  // calls `onCancel` when given. Main thread.
  static std::shared_ptr<platform::AlertController> getAlertController(CancelCallback onCancel);
  // The current settings alert, or none. Main thread.
  static std::shared_ptr<platform::AlertController> currentAlert();

  // Installs what alerts are presented from (the engine facade); null removes
  // it. Safe from any thread.
  static void setPresenter(std::shared_ptr<LocationAuthorizationPresenter> presenter);

  // Test helper playing a new process: forgets the alert, any pending upgrade
  // check and the presenter. Main thread.
  static void resetForTesting();
};

}  // namespace gx
