#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Location/LocationConstants.hpp"
#include "Platform/Motion/MotionActivity.hpp"
#include "Platform/Sim/SimWorld.hpp"
#include "Platform/UI/Application.hpp"

namespace platform::sim {

// One timed change of the device or the app in a scenario.
struct ScenarioEvent {
  enum class Type {
    Background,
    Foreground,
    Suspend,
    Terminate,
    Reboot,
    Relaunch,
    Network,
    Authorization,
    Activity,
    Battery,
    PowerSave,
    WakeUp,
    Outage,
    StaleFix,
    FixBatch,
    InvalidFix,
  };
  Type type = Type::Background;
  // Seconds after the track's first point.
  double at = 0;
  // The line of the event in its file, for messages.
  int line = 0;

  NetworkType network = NetworkType::WiFi;
  LocationAuthorizationStatus status = LocationAuthorizationStatus::AuthorizedAlways;
  std::optional<AccuracyAuthorization> accuracy;
  // Empty: activity follows speed again.
  std::optional<MotionActivity> activity;
  float batteryLevel = 1;
  BatteryState batteryState = BatteryState::Unplugged;
  bool enabled = false;
  bool inBackground = false;
  // An outage's "duration", a stale fix's "age".
  double seconds = 0;
  // The fixes of a batch.
  int count = 0;
};

// The JSON list of a scenario's timed events, sorted by time (events at the
// same time keep their file order). The file is an array of objects, each with
// "at" (seconds after the track starts) and "type":
//   "background", "foreground", "suspend", "terminate";
//   "reboot": the device restarts, ending the app's process as "terminate"
//     does, and its boot time becomes this moment;
//   "wakeUp" (granted only to an app in the background or suspended, outside
//     low-power mode);
//   "relaunch" with optional "background" (bool, default true);
//   "network" with "network": "none" | "cellular" | "wifi";
//   "authorization" with "status": "notDetermined" | "restricted" | "denied" |
//     "always" | "whenInUse", optional "accuracy": "full" | "reduced";
//   "activity" with "activity": "stationary" | "walking" | "running" |
//     "automotive" | "cycling" | "auto" (follow speed), optional
//     "confidence": "low" | "medium" | "high" (default high);
//   "battery" with "level" (0..1) and optional "state": "unplugged" |
//     "charging" | "full";
//   "powerSave" with "enabled" (bool);
//   "outage" with "duration" (seconds): no reception, so no fixes, and the
//     location-unknown error for a manager that waits for one;
//   "staleFix" with "age" (seconds): the fix the device then had, that many
//     seconds old, comes first when a manager next starts updates;
//   "fixBatch" with "count" (2 to 1000): that many fixes reach each manager
//     together, in one callback after the last of them;
//   "invalidFix": the next fix has a negative horizontal accuracy.
// Unknown keys are refused, so a misspelt key is never silently ignored.
// Immutable once parsed; safe from any thread.
class ScenarioEvents {
 public:
  // On failure answers empty with one error naming the file and the line.
  static std::optional<ScenarioEvents> load(const std::string& path, Error& error);
  static std::optional<ScenarioEvents> parse(const std::string& text, const std::string& name,
                                             Error& error);

  const std::vector<ScenarioEvent>& events() const { return events_; }

 private:
  ScenarioEvents() = default;

  std::vector<ScenarioEvent> events_;
};

}  // namespace platform::sim
