/*
 * Sets the module up and wires engine events to the script. The constructor takes the shared
 * engine facade and hands it the root view controller. The first `ready` registers the event
 * listeners, and `keepListener` records each returned handle so the destructor can remove just
 * those. `locationManager_` and `listeners_` each sit behind their own mutex, and `engine()` falls
 * back to the shared facade whenever the held pointer is null. The configuration methods here
 * answer with the whole configuration record, and `buildGeofence` turns one script dictionary into
 * a geofence the record itself accepts.
 */
#include "RNTrailkeep/RNTrailkeep.hpp"

#include <utility>

#include "GXLocationManager/Config/GXAuthorization.hpp"
#include "GXLocationManager/GXConfig.hpp"
#include "GXLocationManager/GXConfigBuilder.hpp"
#include "GXLocationManager/Geofence/GXGeofenceEvent.hpp"
#include "GXLocationManager/Log/GXLog.hpp"
#include "GXLocationManager/Schedule/GXScheduleEvent.hpp"
#include "GXLocationManager/Util/DictionaryReader.hpp"
#include "GXLocationManager/Util/GXAuthorizationEvent.hpp"
#include "GXLocationManager/Util/GXConnectivityChangeEvent.hpp"
#include "GXLocationManager/Util/GXQueue.hpp"
#include "Platform/Foundation/MutexLock.hpp"
#include "Platform/Foundation/ThreadCheck.hpp"
#include "Platform/ReactNative/HostApplication.hpp"
#include "Platform/ReactNative/RCTModuleRegistry.hpp"
#include "Platform/ReactNative/Window.hpp"
#include "RNTrailkeep/OptionReader.hpp"
#include "RNTrailkeep/ReplyOnce.hpp"

namespace gx {
namespace {

using platform::Dictionary;

// Registers the class under its script name during static initialisation; the flag itself is never
// read.
[[maybe_unused]] const bool kRegistered = rn::RCTRegisterModule<RNTrailkeep>("RNTrailkeep");

Dictionary wholeConfiguration() {
  return oneArgument(GXConfig::sharedInstance().toDictionary());
}

// The script's params as a dictionary; anything else is warned about and
// read as an empty one.
Dictionary paramsOf(const Dictionary& params, const char* method) {
  if (params.is_object()) {
    return params;
  }
  GXLogWarn("#{} ignored params that are not a dictionary: {}", method,
            DictionaryReader::text(params));
  // An array or a number is logged and becomes {}, so the caller applies nothing from it.
  return Dictionary::object();
}

// "reset" of ready's params: true when absent, as the script's default is a
// fresh configuration; a value of the wrong kind is warned about and read
// as absent.
bool resetOf(const Dictionary& params) {
  // Worked cases: {} answers true, {reset: false} answers false, and a value `flag` cannot read is
  // logged and answers true.
  const Dictionary* value = DictionaryReader::member(params, "reset");
  if (value == nullptr) {
    return true;
  }
  if (auto flag = DictionaryReader::flag(*value)) {
    return *flag;
  }
  GXLogWarn("#ready ignored \"reset\" that is not a boolean: {}", DictionaryReader::text(*value));
  return true;
}

}  // namespace

const std::vector<std::string>& RNTrailkeep::eventNames() {
  // The list is allocated once and never destroyed, so the reference stays valid even during
  // static destruction. Of its fifteen names, "watchposition" is sent by `watchPosition`'s request
  // and "notificationaction" by no listener registered in this file.
  static const auto* names = new std::vector<std::string>{
      "location",        "providerchange",     "motionchange",  "activitychange",
      "geofenceschange", "powersavechange",    "http",          "schedule",
      "geofence",        "heartbeat",          "watchposition", "connectivitychange",
      "enabledchange",   "notificationaction", "authorization"};
  return *names;
}

RNTrailkeep::RNTrailkeep() {
  TRAILKEEP_CHECK_MAIN_THREAD();
  // Holding the facade as a shared pointer keeps it alive as long as this module, and lets queued
  // main-thread work capture it.
  locationManager_ = GXLocationManager::sharedInstance().shared_from_this();
  // The controller as it is now: the engine is never handed a later one.
  std::shared_ptr<platform::ViewController> controller;
  // Any missing link, such as no delegate or no window, leaves `controller` null, and null is what
  // the engine is given.
  if (auto delegate = rn::HostApplication::shared().delegate()) {
    if (auto window = delegate->window()) {
      controller = window->rootViewController();
    }
  }
  locationManager_->setViewController(std::move(controller));
  exportMethods();
}

RNTrailkeep::~RNTrailkeep() {
  // Only this module's listeners: another runtime's module may be listening
  // to the same engine, and its events must keep flowing.
  std::vector<std::pair<std::string, GXCallbackRef>> own;
  {
    // The list is swapped out under the lock and the engine is called outside it, so
    // `removeListener` never runs while `listenersMutex_` is held.
    platform::MutexLock lock(listenersMutex_);
    own.swap(listeners_);
  }
  // If the facade was already cleared, no listener is removed from the engine.
  if (auto manager = locationManager()) {
    for (const auto& [event, callback] : own) {
      manager->removeListener(event, callback);
    }
  }
  setLocationManager(nullptr);
}

void RNTrailkeep::keepListener(const std::string& event, GXCallbackRef callback) {
  // A null handle has nothing to remove later, so it is not kept.
  if (callback == nullptr) {
    return;
  }
  platform::MutexLock lock(listenersMutex_);
  listeners_.emplace_back(event, std::move(callback));
}

std::shared_ptr<GXLocationManager> RNTrailkeep::locationManager() const {
  platform::MutexLock lock(locationManagerMutex_);
  return locationManager_;
}

void RNTrailkeep::setLocationManager(std::shared_ptr<GXLocationManager> manager) {
  platform::MutexLock lock(locationManagerMutex_);
  locationManager_ = std::move(manager);
}

GXLocationManager& RNTrailkeep::engine() const {
  // The held pointer is null once `setLocationManager(nullptr)` has run; calls then reach the
  // shared instance.
  if (auto manager = locationManager()) {
    return *manager;
  }
  return GXLocationManager::sharedInstance();
}

std::vector<std::string> RNTrailkeep::supportedEvents() const {
  return eventNames();
}

void RNTrailkeep::startObserving() {
  engine().log("info", "[RNTrailkeep startObserving]");
}

void RNTrailkeep::stopObserving() {
  engine().log("info", "[RNTrailkeep stopObserving]");
}

void RNTrailkeep::sendEvent(const std::string& name, const Dictionary& body) {
  sendEventWithName(name, body);
}

void RNTrailkeep::registerEventListeners() {
  // `weak_from_this` is empty when the module is not owned by a shared pointer, and then every
  // event below is dropped.
  std::weak_ptr<RNTrailkeep> weak = weak_from_this();
  // Each listener sends `body` of its record while the module exists.
  auto send = [weak](const char* name, auto body) {
    return [weak, name, body](const auto& record) {
      if (auto self = weak.lock()) {
        self->sendEvent(name, body(*record));
      }
    };
  };
  GXLocationManager& e = engine();
  keepListener("location",
               e.onLocation(send("location", [](const GXLocation& l) { return l.toDictionary(); }),
                            [weak](const platform::Error& error) {
                              if (auto self = weak.lock()) {
                                self->sendEvent("location", Dictionary{{"error", error.code}});
                              }
                            }));
  keepListener("motionchange", e.onMotionChange(send("motionchange", [](const GXLocation& l) {
    return Dictionary{{"isMoving", l.isMoving()}, {"location", l.toDictionary()}};
  })));
  keepListener(
      "activitychange",
      e.onActivityChange(send("activitychange", [](const GXActivityChangeEvent& event) {
        return Dictionary{{"activity", event.activity()}, {"confidence", event.confidence()}};
      })));
  keepListener("heartbeat", e.onHeartbeat(send("heartbeat", [](const GXHeartbeatEvent& event) {
    // The engine may beat before it has any fix.
    return Dictionary{{"location", event.location() ? event.location()->toDictionary() : nullptr}};
  })));
  keepListener("geofence", e.onGeofence(send("geofence", [](const GXGeofenceEvent& event) {
    Dictionary body = event.toDictionary();
    // The event's own dictionary gets its "location" member overwritten, or set to null when the
    // event has no fix.
    body["location"] = event.location() ? event.location()->toDictionary() : nullptr;
    return body;
  })));
  keepListener("geofenceschange",
               e.onGeofencesChange(send("geofenceschange", [](const GXGeofencesChangeEvent& event) {
                 return event.toDictionary();
               })));
  keepListener("http", e.onHttp(send("http", [](const GXHttpEvent& event) {
    return Dictionary{{"success", event.isSuccess()},
                      {"status", event.statusCode()},
                      {"responseText", event.responseText()}};
  })));
  keepListener("providerchange",
               e.onProviderChange(send("providerchange", [](const GXProviderChangeEvent& event) {
                 return event.toDictionary();
               })));
  keepListener(
      "schedule",
      e.onSchedule(send("schedule", [](const GXScheduleEvent& event) { return event.state(); })));
  keepListener("powersavechange",
               e.onPowerSaveChange(send("powersavechange", [](const GXPowerSaveChangeEvent& event) {
                 // Power-save and enabled changes send a bare boolean body rather than a
                 // dictionary.
                 return Dictionary(event.isPowerSaveMode());
               })));
  keepListener(
      "connectivitychange",
      e.onConnectivityChange(send("connectivitychange", [](const GXConnectivityChangeEvent& event) {
        return Dictionary{{"connected", event.hasConnection()}};
      })));
  keepListener("enabledchange",
               e.onEnabledChange(send("enabledchange", [](const GXEnabledChangeEvent& event) {
                 return Dictionary(event.enabled());
               })));
  keepListener("authorization",
               e.onAuthorization(send("authorization", [](const GXAuthorizationEvent& event) {
                 return event.toDictionary();
               })));
}

void RNTrailkeep::registerPlugin(const std::string& pluginName) {
  GXConfig::sharedInstance().registerPlugin(pluginName);
}

void RNTrailkeep::ready(const Dictionary& rawParams, Reply success, Reply) {
  Dictionary params = paramsOf(rawParams, "ready");
  const bool reset = resetOf(params);
  // `ready_` is read and written only on the serial method queue, so no two `ready` calls can both
  // pass this check.
  if (ready_) {
    if (reset) {
      engine().log("warn", "#ready already called.  Redirecting to #setConfig");
      GXConfig::sharedInstance().updateWithDictionary(params);
    } else {
      engine().log("warn", "#ready already called.  Ignored Config since reset: false");
    }
    // Later calls answer at once on the method queue, with the configuration as it now stands.
    success(wholeConfiguration());
    return;
  }
  // The flag is set before the main-thread work runs, so a second `ready` that arrives before that
  // work finishes still takes the branch above.
  ready_ = true;
  // Listeners first, so the engine's ready already reaches the script.
  registerEventListeners();
  auto manager = locationManager();
  // `params` is moved into the lambda because the lambda runs later on main. A null `manager`
  // means the facade was cleared, and the fallback below then uses the shared instance.
  GXQueue::sharedInstance().runInMain([manager, params = std::move(params), reset, success] {
    GXConfig& config = GXConfig::sharedInstance();
    // On first boot `params` is applied on top of the defaults. Otherwise `reset` true clears
    // silently and then applies. With `reset` false, only a dictionary "authorization" is applied,
    // so the stored configuration is otherwise kept.
    if (config.isFirstBoot()) {
      config.updateWithDictionary(params);
    } else if (reset) {
      config.reset(true);
      config.updateWithDictionary(params);
    } else if (const Dictionary* authorization =
                   DictionaryReader::member(params, "authorization")) {
      if (authorization->is_object()) {
        config.updateWithBlock([&](GXConfigBuilder& builder) {
          builder.setAuthorization(GXAuthorization::createWithDictionary(*authorization));
        });
      } else {
        GXLogWarn("#ready ignored \"authorization\" that is not a dictionary: {}",
                  DictionaryReader::text(*authorization));
      }
    }
    (manager ? *manager : GXLocationManager::sharedInstance()).ready();
    success(wholeConfiguration());
  });
}

void RNTrailkeep::configure(const Dictionary& rawParams, Reply success, Reply) {
  Dictionary params = paramsOf(rawParams, "configure");
  auto manager = locationManager();
  GXQueue::sharedInstance().runInMain([manager, params = std::move(params), success] {
    (manager ? *manager : GXLocationManager::sharedInstance()).configure(params);
    success(wholeConfiguration());
  });
}

void RNTrailkeep::reset(const Dictionary& rawParams, Reply success, Reply) {
  Dictionary params = paramsOf(rawParams, "reset");
  GXConfig& config = GXConfig::sharedInstance();
  // Worked cases: reset({}) calls `reset()` with change events, while reset({a: 1}) resets
  // silently and then applies a = 1.
  if (params.empty()) {
    config.reset();
  } else {
    config.reset(true);
    config.updateWithDictionary(params);
  }
  success(wholeConfiguration());
}

void RNTrailkeep::setConfig(const Dictionary& rawParams, Reply success, Reply) {
  // Unlike `configure`, this applies the change on the method queue, not on main.
  GXConfig::sharedInstance().updateWithDictionary(paramsOf(rawParams, "setConfig"));
  success(wholeConfiguration());
}

void RNTrailkeep::removeAllListeners(Reply success, Reply) {
  engine().removeListeners();
  {
    // Gone with the rest: teardown has none of its own left to remove.
    platform::MutexLock lock(listenersMutex_);
    listeners_.clear();
  }
  success(Dictionary::array());
}

std::shared_ptr<GXGeofence> RNTrailkeep::buildGeofence(const Dictionary& dictionary) {
  // A non-dictionary is refused before any member is read.
  if (!dictionary.is_object()) {
    return nullptr;
  }
  const Dictionary* identifier = DictionaryReader::member(dictionary, "identifier");
  const Dictionary* vertices = DictionaryReader::member(dictionary, "vertices");
  // `contains` checks presence only: a null "radius" still counts as a circle here, and the reader
  // then refuses it as a number of the wrong kind.
  const bool hasCircle = dictionary.contains("radius") && dictionary.contains("latitude") &&
                         dictionary.contains("longitude");
  // "vertices" is checked here for presence only; its kind and count are left to `invalidReason`.
  if (identifier == nullptr || !identifier->is_string() || (vertices == nullptr && !hasCircle)) {
    return nullptr;
  }
  double radius = 0;
  double latitude = 0;
  double longitude = 0;
  bool notifyOnEntry = false;
  bool notifyOnExit = false;
  bool notifyOnDwell = false;
  double loiteringDelay = 0;
  std::optional<Dictionary> extras;
  // Every entry is read before `problem()` is checked. The message itself is not passed on; any
  // refused entry makes the whole result null.
  OptionReader reader(dictionary);
  reader.number("radius", [&](double v) { radius = v; });
  reader.number("latitude", [&](double v) { latitude = v; });
  reader.number("longitude", [&](double v) { longitude = v; });
  reader.flag("notifyOnEntry", [&](bool v) { notifyOnEntry = v; });
  reader.flag("notifyOnExit", [&](bool v) { notifyOnExit = v; });
  reader.flag("notifyOnDwell", [&](bool v) { notifyOnDwell = v; });
  reader.number("loiteringDelay", [&](double v) { loiteringDelay = v; });
  reader.extras("extras", [&](const Dictionary& v) { extras = v; });
  if (reader.problem()) {
    return nullptr;
  }
  // The vertices are copied as they came from the script, without conversion.
  std::optional<Dictionary> polygon;
  if (vertices != nullptr) {
    polygon = *vertices;
  }
  auto geofence = std::make_shared<GXGeofence>(
      identifier->get<std::string>(), radius, latitude, longitude, notifyOnEntry, notifyOnExit,
      notifyOnDwell, loiteringDelay, std::move(extras), std::move(polygon));
  // A dictionary whose members all have the right kind can still be refused here. The reason
  // reaches only the debug log, and the caller just sees null.
  if (std::optional<std::string> reason = geofence->invalidReason()) {
    GXLogDebug("Refused geofence \"{}\": {}", geofence->identifier(), *reason);
    return nullptr;
  }
  return geofence;
}

}  // namespace gx
