#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Timer.hpp"
#include "Platform/Location/CircularRegion.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/Location/LocationFix.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "Platform/Motion/MotionSensor.hpp"
#include "Platform/UI/Application.hpp"

namespace platform::sim {

struct LocationClient;
struct ActivityClient;
struct SensorClient;
struct ReachabilityClient;
class WorldState;

enum class NetworkType { None, Cellular, WiFi };

// The app's place in its life, as the world sees it. Suspended is in the
// background with the main loop stopped; Terminated has no process at all.
enum class AppLifecycle { Active, Inactive, Background, Suspended, Terminated };

// Why the process was (re)started.
struct LaunchOptions {
  bool inBackground = false;
  // Started by a region crossing or a significant change.
  bool location = false;
};

// The simulated device: one world behind every platform service (location
// managers, motion, the application, reachability, background wake-ups). It
// holds the device's true position and motion, its GPS reception, battery,
// power-save mode, network, the app's permissions, lifecycle and Info
// dictionary, and the app's monitored regions. Tests and the scenario player drive it; the services
// read it and register with it.
//
// One per process, created on first use and never destroyed. Every operation is
// safe from any thread, but the drivers (feedFix, lifecycle changes) are meant
// for the main thread between turns of the loop. Nothing a driver causes is
// delivered inside the driver: every callback is posted to the main loop (or
// to the queue a motion manager named) and arrives when that runs.
class SimWorld {
 public:
  static SimWorld& shared();
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  // A fresh device and a fresh process: defaults everywhere, no regions, and
  // every service object created so far detached (it hears nothing more and
  // its calls change nothing). Call after MainLoop::reset.
  static void resetForTesting();

  // --- Position -----------------------------------------------------------
  // The device obtained `fix`; the true position is the fix's coordinate.
  void feedFix(const LocationFix& fix);
  // The same with a true position apart from the measured one (the scenario's
  // noise): regions and significant changes follow the truth, managers get the
  // fix.
  void feedFix(const LocationFix& fix, double trueLatitude, double trueLongitude);
  std::optional<LocationFix> lastFix() const;
  // The device's true position; empty before the first fix.
  std::optional<std::pair<double, double>> truePosition() const;
  // The device is truly there but obtained no fix (no reception): motion
  // activity follows, managers hear nothing, regions wait for the next fix.
  void feedTruth(double trueLatitude, double trueLongitude);
  // GPS reception, on by default. Without it no fix reaches a manager (a fix
  // fed then only moves the truth, as `feedTruth`), and a manager that wants
  // one hears the location-unknown error (kLocationErrorLocationUnknown)
  // kLocationUnknownTimeout seconds after reception was lost or after it
  // asked, whichever is later; a one-shot request ends with that error, while
  // updates go on once reception is back.
  void setReception(bool receiving);
  bool reception() const;
  // The system's cached location, usually an old one: the next manager that
  // starts updates hears it first, before any fresh fix (also without
  // reception). Heard once.
  void offerCachedFix(const LocationFix& fix);
  // The next `count` fixes fed reach each manager together, in one callback
  // after the last of them, as from a device that defers its updates.
  void batchNextFixes(int count);

  // --- Permission ---------------------------------------------------------
  void setAuthorization(LocationAuthorizationStatus status);
  LocationAuthorizationStatus authorization() const;
  void setAccuracyAuthorization(AccuracyAuthorization accuracy);
  AccuracyAuthorization accuracyAuthorization() const;
  // Services off: every app then reads Denied.
  void setLocationServicesEnabled(bool enabled);
  bool locationServicesEnabled() const;
  // What the user answers to the next permission prompt (when-in-use prompts
  // never answer more than when-in-use) and to the upgrade prompt. Default:
  // always for both.
  void setPromptAnswer(LocationAuthorizationStatus answer);
  void setUpgradePromptAnswer(LocationAuthorizationStatus answer);
  // Whether a prompt was shown; the upgrade prompt is shown once per install.
  int promptsShown() const;
  // Seconds the user takes to answer a prompt. Default 1.
  void setPromptDelay(double seconds);
  // Whether temporary full-accuracy requests are granted. Default true.
  void setTemporaryFullAccuracyAnswer(bool grant);

  // --- Motion -------------------------------------------------------------
  // Unless pinned, the activity follows the true speed of the last few seconds
  // (the distance the true position covered): still, walking, running,
  // cycling or automotive, a change only once it has held for a few seconds,
  // and a vehicle that slows down stays a vehicle until it stops.
  // Pins the activity; it no longer follows speed until `followSpeed`.
  void setActivity(const MotionActivity& activity);
  // Follows speed again, reporting what the last seconds say at once.
  void followSpeed();
  bool activityFollowsSpeed() const;
  std::optional<MotionActivity> activity() const;
  void setMotionActivityAvailable(bool available);
  bool motionActivityAvailable() const;
  void setMotionAuthorized(bool authorized);
  bool motionAuthorized() const;
  void setSensorAvailable(MotionSensorKind kind, bool available);
  bool sensorAvailable(MotionSensorKind kind) const;
  void setDeviceMotionAvailable(bool available);
  bool deviceMotionAvailable() const;
  // The user shakes the device: accelerometer samples swing well past 1 g.
  void setShaking(bool shaking);
  // Seed of the sensors' noise: after setting it, sensors started in the same
  // order give the same samples.
  void setSensorSeed(uint64_t seed);

  // --- Network ------------------------------------------------------------
  void setNetwork(NetworkType network);
  NetworkType network() const;

  // --- Device -------------------------------------------------------------
  void setBattery(float level, BatteryState state);
  float batteryLevel() const;
  BatteryState batteryState() const;
  void setLowPowerMode(bool enabled);
  bool lowPowerMode() const;
  void setInfoDictionary(const Dictionary& info);
  Dictionary infoDictionary() const;
  // What the user answers to the notification prompt. Default: allow.
  void setNotificationPromptAnswer(bool allow);
  // Whether openURL succeeds for URLs other than the settings URL. Default no.
  void setOpensOtherURLs(bool opens);
  std::vector<std::string> openedURLs() const;

  // --- Lifecycle ----------------------------------------------------------
  AppLifecycle lifecycle() const;
  // Active -> Inactive -> Background, with the lifecycle notifications; starts
  // the background time allowance.
  void sendToBackground();
  // Back to Active (resuming a suspended app first), with the notifications.
  void bringToForeground();
  // A background app stops running: the main loop is suspended.
  void suspend();
  // Ends the process: posts the will-terminate notification when the app was
  // running, then drops the main loop's work and timers, every notification
  // observer and every service object. Monitored regions, permissions and
  // device state remain; a region crossing or significant change then
  // relaunches the app into the background.
  void terminate();
  // Starts a new process: calls the relaunch handler (which builds the app
  // again), then delivers any crossing that caused the launch. A background
  // launch stays in Background, a foreground one becomes Active.
  void relaunch(const LaunchOptions& options);
  // Called by `relaunch` with the world's lock released; set by the host.
  void setRelaunchHandler(std::function<void(const LaunchOptions&)> handler);
  LaunchOptions lastLaunch() const;

  // Seconds of background time on entering the background or renewing it.
  // Default 180.
  void setBackgroundTimeAllowance(double seconds);
  // When on, a background app whose time ran out and that receives no
  // background location updates is suspended, as on a phone. Default off.
  void setAutoSuspend(bool enabled);

  // The system grants a background wake-up: wakes a suspended app and fires
  // BackgroundFetch. Only while the app is in the background or suspended and
  // the device is not in low-power mode; otherwise nothing happens
  // (BackgroundFetch::fireForTesting forces one).
  void backgroundWakeUp();

  // The rules and state behind the platform services, which talk to it
  // directly. Tests drive the world through the operations above.
  WorldState& state() { return *state_; }

 private:
  SimWorld();

  std::unique_ptr<WorldState> state_;
};

// The shared world's state, which the platform services talk to.
inline WorldState& world() {
  return SimWorld::shared().state();
}

}  // namespace platform::sim
