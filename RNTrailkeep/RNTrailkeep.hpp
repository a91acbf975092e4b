#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GXLocationManager/GXLocationManager.hpp"
#include "GXLocationManager/Geofence/GXGeofence.hpp"
#include "Platform/Foundation/Dictionary.hpp"
#include "Platform/Foundation/Mutex.hpp"
#include "Platform/Foundation/ThreadAnnotations.hpp"
#include "Platform/ReactNative/RCTEventEmitter.hpp"
#include "Platform/ReactNative/RCTResponseSenderBlock.hpp"

namespace gx {

// The native module "RNTrailkeep": the one way the script bundle drives the
// tracking engine. The script runtime creates one instance on the main thread
// and owns it; the module holds the engine facade, forwards the script's calls
// to it, to the configuration, the device record and the test-server token,
// and sends every engine event the script can observe under its script name.
//
// Threads: exported methods run on the module's serial method queue. Those
// that must reach the engine's main-thread state in order (the first `ready`,
// `configure`, `start`, `startSchedule`, `stopSchedule`, `startGeofences`)
// queue their work on main and answer from there; the callback-style methods
// answer on whatever thread the engine answers; the others answer on the
// method queue. Every reply callback is answered at most once, and where a
// method has a failure reply exactly one of its two callbacks is answered.
//
// Engine listeners hold the module weakly: once the runtime releases it, its
// events are dropped. An active watch request holds it strongly, so its fixes
// keep reaching the script until `stopWatchPosition`.
class RNTrailkeep : public rn::RCTEventEmitter, public std::enable_shared_from_this<RNTrailkeep> {
 public:
  using Reply = rn::RCTResponseSenderBlock;

  // The script names of the events, in the order `supportedEvents` gives them.
  static const std::vector<std::string>& eventNames();

  // Empty: the script sees the module under its class name.
  static std::string moduleName() { return ""; }
  // The engine presents alerts on the window's root view controller, which
  // only the main thread may read.
  static bool requiresMainQueueSetup() { return true; }

  // Main thread: takes the engine facade (creating it the first time) and
  // hands it the app window's root view controller as it is now.
  RNTrailkeep();
  // Removes the engine listeners this module registered, and no others.
  ~RNTrailkeep() override;

  std::vector<std::string> supportedEvents() const override;
  // Only log the script's first listener and the removal of its last one.
  void startObserving() override;
  void stopObserving() override;

  // Hands `body` to the script's listeners of `name`. Safe from any thread.
  void sendEvent(const std::string& name, const platform::Dictionary& body);
  // Registers the module's 13 engine listeners; the first `ready` calls it.
  // Safe from any thread; the module must be owned by a shared pointer.
  void registerEventListeners();

  // The geofence `dictionary` describes: it needs an "identifier" text and
  // either "vertices" or all of "radius", "latitude" and "longitude". An
  // absent number is 0, an absent flag false; a member of the wrong kind
  // (a text where a number belongs, a null, extras that are no dictionary)
  // makes it invalid, and so does a record `GXGeofence::invalidReason`
  // refuses (fewer than three vertices, an empty identifier, ...). Answers
  // none when invalid.
  // Safe from any thread.
  static std::shared_ptr<GXGeofence> buildGeofence(const platform::Dictionary& dictionary);

  // The engine facade this module drives. Safe from any thread.
  std::shared_ptr<GXLocationManager> locationManager() const EXCLUDES(locationManagerMutex_);
  void setLocationManager(std::shared_ptr<GXLocationManager> manager)
      EXCLUDES(locationManagerMutex_);

  // --- Script methods (method queue) ------------------------------------------------
  // Replies are arrays: [x] holds one value, [] none. A method whose failure
  // reply is not mentioned never answers its failure callback.

  // No reply.
  void registerPlugin(const std::string& pluginName);
  // [configuration]. A non-empty `params` resets silently and then applies
  // it; an empty one resets with change events.
  void reset(const platform::Dictionary& params, Reply success, Reply failure);
  // [configuration]. The first call registers the engine listeners here and
  // then, on main, applies `params` as the launch calls for (see the .cpp)
  // and readies the engine; later calls apply `params` like `setConfig`, or
  // nothing when its "reset" is false, and answer here.
  void ready(const platform::Dictionary& params, Reply success, Reply failure);
  // [configuration], on main, after the engine's `configure`.
  void configure(const platform::Dictionary& params, Reply success, Reply failure);
  // []. Also removes the module's own listeners: no engine event reaches the
  // script again in this process.
  void removeAllListeners(Reply success, Reply failure);
  void setConfig(const platform::Dictionary& params, Reply success, Reply failure);
  // [state] for the next six; `start`, `startSchedule`, `stopSchedule` on main;
  // `startGeofences` answers [configuration] on main.
  void getState(Reply success, Reply failure);
  void start(Reply success, Reply failure);
  void stop(Reply success, Reply failure);
  void startSchedule(Reply success, Reply failure);
  void stopSchedule(Reply success, Reply failure);
  void startGeofences(Reply success, Reply failure);
  // [].
  void changePace(bool moving, Reply success, Reply failure);
  // [task identifier].
  void beginBackgroundTask(Reply success, Reply failure);
  // [taskId]; an identifier below 0 ends nothing (warning).
  void finish(int64_t taskId, Reply success, Reply failure);
  // [location] or [error code]; options of the wrong kind fail with [message].
  void getCurrentPosition(const platform::Dictionary& options, Reply success, Reply failure);
  // [] at once; fixes arrive as "watchposition" events. Options of the wrong
  // kind are ignored with a warning.
  void watchPosition(const platform::Dictionary& options, Reply success, Reply failure);
  void stopWatchPosition(Reply success, Reply failure);
  // [locations] or [message].
  void getLocations(Reply success, Reply failure);
  // [locations] or [error code].
  void sync(Reply success, Reply failure);
  // [geofence dictionaries] or [message].
  void getGeofences(Reply success, Reply failure);
  void getGeofence(const std::string& identifier, Reply success, Reply failure);
  // [boolean].
  void geofenceExists(const std::string& identifier, Reply callback);
  // [] or ["Invalid geofence data: <dictionary>"] / [message].
  void addGeofence(const platform::Dictionary& params, Reply success, Reply failure);
  void addGeofences(const platform::Dictionary& data, Reply success, Reply failure);
  void removeGeofence(const std::string& identifier, Reply success, Reply failure);
  void removeGeofences(Reply success, Reply failure);
  // [odometer].
  void getOdometer(Reply success, Reply failure);
  // [location] or [error code].
  void setOdometer(double value, Reply success, Reply failure);
  // [] or [].
  void destroyLocations(Reply success, Reply failure);
  void destroyLocation(const std::string& uuid, Reply success, Reply failure);
  // [count], or [] when the store cannot count.
  void getCount(Reply success, Reply failure);
  // [uuid] or [message].
  void insertLocation(const platform::Dictionary& params, Reply success, Reply failure);
  // [log text] or [message].
  void getLog(const platform::Dictionary& params, Reply success, Reply failure);
  // [true] or [false].
  void destroyLog(Reply success, Reply failure);
  // [true] or [message].
  void emailLog(const std::string& email, const platform::Dictionary& query, Reply success,
                Reply failure);
  void uploadLog(const std::string& url, const platform::Dictionary& query, Reply success,
                 Reply failure);
  // No reply.
  void log(const std::string& level, const std::string& message);
  // [{"platform", "accelerometer", "gyroscope", "magnetometer", "motion_hardware"}].
  void getSensors(Reply success, Reply failure);
  void getDeviceInfo(Reply success, Reply failure);
  void isPowerSaveMode(Reply success, Reply failure);
  // [false].
  void isIgnoringBatteryOptimizations(Reply success, Reply failure);
  // Always ["No iOS Implementation"].
  void requestSettings(const platform::Dictionary& args, Reply success, Reply failure);
  void showSettings(const platform::Dictionary& args, Reply success, Reply failure);
  void getProviderState(Reply success, Reply failure);
  // [status] either way.
  void requestPermission(Reply success, Reply failure);
  // [accuracy authorization] or [debug description].
  void requestTemporaryFullAccuracy(const std::string& purpose, Reply success, Reply failure);
  // [token] or [{"status", "message"}].
  void getCorvaneToken(const std::string& orgname, const std::string& username,
                       const std::string& url, Reply success, Reply failure);
  // [true].
  void destroyCorvaneToken(const std::string& url, Reply success, Reply failure);
  // No reply; an identifier outside the sound range plays nothing (warning).
  void playSound(int64_t soundId);

 private:
  GXLocationManager& engine() const;
  void exportMethods();
  // Remembers a listener this module registered, for teardown.
  void keepListener(const std::string& event, GXCallbackRef callback) EXCLUDES(listenersMutex_);

  // Read and written on the method queue only.
  bool ready_ = false;
  mutable platform::Mutex locationManagerMutex_;
  std::shared_ptr<GXLocationManager> locationManager_ GUARDED_BY(locationManagerMutex_);
  platform::Mutex listenersMutex_;
  std::vector<std::pair<std::string, GXCallbackRef>> listeners_ GUARDED_BY(listenersMutex_);
};

}  // namespace gx
